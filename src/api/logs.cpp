// GET /api/logs: one page of a site's stored requests of one day, newest
// first, with their ids turned back into texts.
#include <limits>

#include "api/detail.h"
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

}  // namespace

void hLogs(Context& c, const Request& r, Response& w) {
  const LogFilter f = readFilter(c, r);
  auto db = c.db.OpenDetail(f.date);
  if (!db) {
    // Only a day without a file is "no data"; a file that is there but
    // cannot be read is a failure the user has to see.
    if (db.error().kind != Error::Kind::kNotFound) {
      writeErr(w, 500, db.error().message);
      return;
    }
    Json out = Json::object();
    out["date"] = dateText(f.date);
    out["total"] = 0;
    out["logs"] = Json::array();
    out["note"] = kNoDetailNote;
    writeJSON(w, out);
    return;
  }

  const Where wh = f.where();
  auto total = CountLogRows(*db, wh);
  if (!total) {
    writeErr(w, 500, total.error().message);
    return;
  }
  auto logs = LogPageRows(*db, wh, f.size, pageOffset(f.page, f.size));
  if (!logs) {
    writeErr(w, 500, logs.error().message);
    return;
  }
  Json out = Json::object();
  out["date"] = dateText(f.date);
  out["total"] = *total;
  out["page"] = f.page;
  out["size"] = f.size;
  out["logs"] = std::move(*logs);
  writeJSON(w, out);
}

}  // namespace kestrovan::api
