// stats: print one day's figures of the main database, read on a read-only
// connection with the queries of store/read.h.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/commands.h"
#include "store/read.h"
#include "store/senders.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, StatsSettings& s) {
  fs.String(&s.db, "db", s.db, "主库路径");
  // Left at 0, the date becomes the latest day the main database holds (see runStats).
  fs.Int64(&s.date, "date", s.date, "日期 YYYYMMDD（默认最新）");
}

// A status from ParseOrReport ends the command with that exit code; a missing -db is a usage error
// (2); std::nullopt means the command runs.
std::optional<int> ParseStats(std::span<const std::string> args, StatsSettings& s) {
  FlagSet fs("stats");
  DeclareFlags(fs, s);
  if (auto status = ParseOrReport(fs, args)) return status;
  s.args = fs.Args();
  if (s.db.empty()) {
    std::fputs("需要 -db\n", stderr);
    return 2;
  }
  return std::nullopt;
}

// ---- The command ----

namespace {

// printf's %-Ns / %Ns, with the width counted in Unicode code points, so a
// Chinese heading lines up with the figures below it.
void appendPadded(std::string& out, std::string_view s, size_t width, bool left) {
  // Text longer than the width is not cut: the pad is then 0. For example, "站点" is 2 code points,
  // so a left-aligned width of 24 appends 22 spaces.
  const size_t n = text::CodePoints(s);
  const size_t pad = n < width ? width - n : 0;
  if (!left) out.append(pad, ' ');
  out.append(s);
  if (left) out.append(pad, ' ');
}

void appendInt(std::string& out, int64_t v, size_t width) {
  appendPadded(out, std::to_string(v), width, /*left=*/false);
}

// Local time of Unix seconds, "2026-12-18 08:15:00"; "-" for 0.
std::string localTime(int64_t t) {
  // Any time at or before the epoch, including a negative value, prints as "-".
  if (t <= 0) return "-";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The network senders `listen` counted (all time), when there are any.
void appendSenders(std::string& out, const std::vector<store::SenderRow>& rows) {
  if (rows.empty()) return;
  out += "网络发送方（累计）:\n";
  const char* heads[] = {"协议", "地址", "收到", "解析成功", "失败",
                         "丢失", "拒绝", "首次", "最近"};
  const size_t widths[] = {4, 40, 12, 12, 10, 10, 10, 19, 19};
  // Protocol, address and the two time columns are left-aligned; the five counts (indices 2 to 6)
  // are right-aligned, like the figures below them.
  for (int i = 0; i < 9; ++i) {
    if (i > 0) out += ' ';
    appendPadded(out, heads[i], widths[i], /*left=*/i < 2 || i > 6);
  }
  out += '\n';
  for (const store::SenderRow& r : rows) {
    appendPadded(out, r.transport, widths[0], /*left=*/true);
    out += ' ';
    appendPadded(out, r.address, widths[1], /*left=*/true);
    // These five counts take widths[2] to widths[6], in the order of the headings from "收到" to
    // "拒绝".
    const int64_t values[] = {r.received, r.parsed, r.failed, r.lost, r.refused};
    for (int i = 0; i < 5; ++i) {
      out += ' ';
      appendInt(out, values[i], widths[i + 2]);
    }
    out += ' ';
    appendPadded(out, localTime(r.first_seen), widths[7], /*left=*/true);
    out += ' ';
    appendPadded(out, localTime(r.last_seen), widths[8], /*left=*/true);
    out += '\n';
  }
}

int runStats(const StatsSettings& s) {
  auto db = store::OpenForReading(s.db);
  if (!db) {
    std::fprintf(stderr, "打开失败: %s\n", db.error().message.c_str());
    return 1;
  }

  // With no -date and no stored day, LatestDay gives nothing and the report is asked for day 0.
  const int64_t date = s.date != 0 ? s.date : store::LatestDay(*db).value_or(0);
  auto rows = store::SiteDays(*db, date);
  if (!rows) {
    std::fprintf(stderr, "查询失败: %s\n", rows.error().message.c_str());
    return 1;
  }

  std::string out = "主库: " + s.db + "\n日期: " + std::to_string(date) + "\n";
  const char* heads[] = {"站点",   "全量请求", "页面请求", "PV",     "蜘蛛",
                         "慢请求", "下行字节", "上行字节", "独立IP", "UV"};
  const size_t widths[] = {24, 10, 10, 10, 8, 8, 12, 12, 8, 8};
  // Only the site column is left-aligned; every figure column is right-aligned to its width.
  for (int i = 0; i < 10; ++i) {
    if (i > 0) out += ' ';
    appendPadded(out, heads[i], widths[i], /*left=*/i == 0);
  }
  out += '\n';
  for (const store::SiteDay& r : *rows) {
    appendPadded(out, r.site, widths[0], /*left=*/true);
    // These nine figures line up with heads[1] to heads[9], so each value uses widths[i + 1].
    const int64_t values[] = {r.request,    r.page_request, r.pv,        r.spider,   r.slow,
                              r.sent_bytes, r.recv_bytes,   r.unique_ip, r.unique_uv};
    for (int i = 0; i < 9; ++i) {
      out += ' ';
      appendInt(out, values[i], widths[i + 1]);
    }
    out += '\n';
  }
  int64_t total = 0;
  for (std::string_view table : store::kCountedTables) {
    // A table whose count fails shows 0 rows and adds nothing to the total.
    const int64_t n = store::TableRows(*db, table).value_or(0);
    total += n;
    out += "  ";
    appendPadded(out, table, 14, /*left=*/true);
    out += ' ';
    appendInt(out, n, 10);
    out += " 行\n";
  }
  out += "  合计 " + std::to_string(total) + " 行\n";
  auto senders = store::ReadSenders(*db);
  // The report is still only in `out`, so a failure here prints the error alone, never half a
  // report.
  if (!senders) {
    std::fprintf(stderr, "查询失败: %s\n", senders.error().message.c_str());
    return 1;
  }
  appendSenders(out, *senders);
  // The whole report goes out in one write, after every query has succeeded.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  (void)db->Close();
  return 0;
}

}  // namespace

int cmdStats(std::span<const std::string> args) {
  StatsSettings s;
  if (auto status = ParseStats(args, s)) return *status;
  return runStats(s);
}

}  // namespace kestrovan::cli
