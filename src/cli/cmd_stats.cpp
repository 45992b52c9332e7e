// stats: print one day's figures of the main database.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/commands.h"
#include "store/store.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, StatsSettings& s) {
  fs.String(&s.db, "db", s.db, "主库路径");
  fs.Int64(&s.date, "date", s.date, "日期 YYYYMMDD（默认最新）");
}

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

// One printed row: a site's day figures.
struct dayRow {
  std::string Site;
  int64_t Request = 0, PageRequest = 0, PV = 0, Spider = 0, Slow = 0, SentBytes = 0, RecvBytes = 0,
          UniqueIP = 0, UniqueUV = 0;
};

// The tables whose row counts are printed, in order.
constexpr const char* kCountedTables[] = {
    "metric_minute", "metric_day", "dim_uri", "dim_ip",  "dim_referer", "dim_status",
    "dim_method",    "dim_spider", "dim_ua",  "session", "slow",        "missing_path"};

// printf's %-Ns / %Ns, with the width counted in Unicode code points, so a
// Chinese heading lines up with the figures below it.
void appendPadded(std::string& out, std::string_view s, size_t width, bool left) {
  const size_t n = text::CodePoints(s);
  const size_t pad = n < width ? width - n : 0;
  if (!left) out.append(pad, ' ');
  out.append(s);
  if (left) out.append(pad, ' ');
}

void appendInt(std::string& out, int64_t v, size_t width) {
  appendPadded(out, std::to_string(v), width, /*left=*/false);
}

// An integer cell as the row reader takes it: an INTEGER, or a text holding
// a decimal integer; anything else makes the row unreadable.
bool readInt(const store::Statement& q, int col, int64_t& out) {
  const store::Value v = q.Get(col);
  if (const auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
    return true;
  }
  if (const auto* t = std::get_if<std::string>(&v)) {
    if (auto p = text::ParseInt64(*t)) {
      out = *p;
      return true;
    }
  }
  return false;
}

int runStats(const StatsSettings& s) {
  auto opened = store::Store::Open(s.db);
  if (!opened) {
    std::fprintf(stderr, "打开失败: %s\n", opened.error().message.c_str());
    return 1;
  }
  store::Store& st = **opened;
  store::Database& db = st.DB();

  int64_t date = s.date;
  if (date == 0) {
    if (auto v = db.QueryValue("SELECT COALESCE(MAX(date),0) FROM metric_day")) {
      if (const auto* i = std::get_if<int64_t>(&*v)) date = *i;
    }
  }

  std::vector<dayRow> rows;
  {
    auto q = db.Prepare(
        "SELECT s.name, m.request, m.page_request, m.pv, m.spider_request, m.slow_count,\n"
        "\t\tm.sent_bytes, m.recv_bytes, m.unique_ip, m.unique_uv\n"
        "\t\tFROM metric_day m JOIN site s ON s.id = m.site_id WHERE m.date = ? ORDER BY "
        "m.request DESC");
    Status bound = q ? q->Bind(date) : Status(std::unexpected(q.error()));
    if (!bound) {
      std::fprintf(stderr, "查询失败: %s\n", bound.error().message.c_str());
      return 1;
    }
    for (;;) {
      auto more = q->Step();
      if (!more) {
        std::fprintf(stderr, "查询失败: %s\n", more.error().message.c_str());
        return 1;
      }
      if (!*more) break;
      if (q->IsNull(0)) continue;
      dayRow r;
      r.Site = std::string(q->Text(0));
      int64_t* fields[] = {&r.Request,   &r.PageRequest, &r.PV,       &r.Spider,  &r.Slow,
                           &r.SentBytes, &r.RecvBytes,   &r.UniqueIP, &r.UniqueUV};
      bool ok = true;
      for (int i = 0; i < 9 && ok; ++i) ok = readInt(*q, i + 1, *fields[i]);
      if (ok) rows.push_back(std::move(r));
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const dayRow& a, const dayRow& b) { return a.Request > b.Request; });

  std::string out = "主库: " + s.db + "\n日期: " + std::to_string(date) + "\n";
  const char* heads[] = {"站点",   "全量请求", "页面请求", "PV",     "蜘蛛",
                         "慢请求", "下行字节", "上行字节", "独立IP", "UV"};
  const size_t widths[] = {24, 10, 10, 10, 8, 8, 12, 12, 8, 8};
  for (int i = 0; i < 10; ++i) {
    if (i > 0) out += ' ';
    appendPadded(out, heads[i], widths[i], /*left=*/i == 0);
  }
  out += '\n';
  for (const dayRow& r : rows) {
    appendPadded(out, r.Site, widths[0], /*left=*/true);
    const int64_t values[] = {r.Request,   r.PageRequest, r.PV,       r.Spider,  r.Slow,
                              r.SentBytes, r.RecvBytes,   r.UniqueIP, r.UniqueUV};
    for (int i = 0; i < 9; ++i) {
      out += ' ';
      appendInt(out, values[i], widths[i + 1]);
    }
    out += '\n';
  }
  int64_t total = 0;
  for (const char* table : kCountedTables) {
    int64_t n = 0;
    if (auto v = db.QueryValue(std::string("SELECT COUNT(*) FROM ") + table)) {
      if (const auto* i = std::get_if<int64_t>(&*v)) n = *i;
    }
    total += n;
    out += "  ";
    appendPadded(out, table, 14, /*left=*/true);
    out += ' ';
    appendInt(out, n, 10);
    out += " 行\n";
  }
  out += "  合计 " + std::to_string(total) + " 行\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  (void)st.Close();
  return 0;
}

}  // namespace

int cmdStats(std::span<const std::string> args) {
  StatsSettings s;
  if (auto status = ParseStats(args, s)) return *status;
  return runStats(s);
}

}  // namespace kestrovan::cli
