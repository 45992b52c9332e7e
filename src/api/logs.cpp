// GET /api/logs: one page of a site's stored requests of one day, newest
// first, with their ids turned back into texts.
#include <limits>

#include "api/detail.h"
#include "api/detail_clickhouse.h"
#include "api/handlers.h"
#include "api/queries_detail.h"
#include "api/reply.h"

namespace kestrovan::api {
namespace {

constexpr int64_t kDefaultSize = 50;
constexpr int64_t kMaxSize = 500;

constexpr std::string_view kNoDetailNote = "该日期没有明细数据（明细按天分文件，默认保留 30 天）";

LogFilter readFilter(Context& c, const Request& r) {
  LogFilter f;
  const int today = c.clock.Today();
  f.site_id = qInt(r, "site_id", 0);
  f.date = parseDate(qStr(r, "date", dateText(today)), today);
  f.uri = qStr(r, "uri", "");
  f.ip = qStr(r, "ip", "");
  f.status = qStr(r, "status", "");
  f.method = qStr(r, "method", "");
  f.device = qStr(r, "device", "");
  f.only_page = qInt(r, "only_page", -1);
  f.spider = qInt(r, "spider", -1);
  f.min_take = qInt(r, "min_take", 0);
  f.page = qInt(r, "page", 1);
  if (f.page <= 0) f.page = 1;
  f.size = qInt(r, "size", kDefaultSize);
  if (f.size > kMaxSize) f.size = kMaxSize;
  if (f.size <= 0) f.size = kDefaultSize;  // an empty page is never what was asked for
  return f;
}

// (page - 1) × size, held at the largest offset instead of overflowing.
int64_t pageOffset(int64_t page, int64_t size) {
  const int64_t skipped = page - 1;
  if (skipped > std::numeric_limits<int64_t>::max() / size) {
    return std::numeric_limits<int64_t>::max();
  }
  return skipped * size;
}

// The page from the day's SQLite file; nullopt when the day has none.
Result<std::optional<LogsPage>> sqliteLogsPage(const Db& db, const LogFilter& f, int64_t offset) {
  auto file = db.OpenDetail(f.date);
  if (!file) {
    // Only a day without a file is "no data"; a file that is there but
    // cannot be read is a failure the user has to see.
    if (file.error().kind != Error::Kind::kNotFound) return Fail(file.error());
    return std::optional<LogsPage>();
  }
  const Where wh = f.where();
  KV_ASSIGN(total, CountLogRows(*file, wh));
  KV_ASSIGN(logs, LogPageRows(*file, wh, f.size, offset));
  return std::optional<LogsPage>(LogsPage{total, std::move(logs)});
}

}  // namespace

void hLogs(Context& c, const Request& r, Response& w) {
  const LogFilter f = readFilter(c, r);
  const int64_t offset = pageOffset(f.page, f.size);
  const chstore::Reader* ch = c.db.ClickHouse();
  auto page = ch != nullptr ? chLogsPage(*ch, f, offset) : sqliteLogsPage(c.db, f, offset);
  if (!page) {
    writeErr(w, 500, page.error().message);
    return;
  }
  Json out = Json::object();
  out["date"] = dateText(f.date);
  if (!*page) {
    out["total"] = 0;
    out["logs"] = Json::array();
    out["note"] = kNoDetailNote;
    writeJSON(w, out);
    return;
  }
  out["total"] = (*page)->total;
  out["page"] = f.page;
  out["size"] = f.size;
  out["logs"] = std::move((*page)->logs);
  writeJSON(w, out);
}

}  // namespace kestrovan::api
