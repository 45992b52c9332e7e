// GET /api/logs: one page of a site's stored requests of one day, newest
// first, with their ids turned back into texts.
#include <limits>

#include "api/detail.h"
#include "api/handlers.h"
#include "api/query.h"
#include "api/reply.h"

namespace kestrovan::api {
namespace {

constexpr int64_t kDefaultSize = 50;
constexpr int64_t kMaxSize = 500;

constexpr std::string_view kNoDetailNote = "该日期没有明细数据（明细按天分文件，默认保留 30 天）";

// The joins the condition may name (u, i, m).
constexpr std::string_view kURIJoin = " LEFT JOIN sdb.dict_uri u ON u.id=d.uri_id";
constexpr std::string_view kIPJoin = " LEFT JOIN sdb.dict_ip i ON i.id=d.ip_id";
constexpr std::string_view kMethodJoin = " LEFT JOIN sdb.dict_method m ON m.id=d.method_id";

constexpr std::string_view kCount = "SELECT COUNT(*) FROM detail_access d";

constexpr std::string_view kPage =
    "SELECT d.id, d.ts, COALESCE(u.val,'') AS uri, COALESCE(i.val,'') AS ip,"
    "COALESCE(m.val,'') AS method, d.status, d.sent_bytes, d.recv_bytes, d.take_ms,"
    "d.is_page, d.is_spider, d.is_fake, d.is_slow, d.device, d.browser,"
    "COALESCE(sp.name,'') AS spider_name, COALESCE(rf.val,'') AS referer, COALESCE(ua.val,'') AS ua"
    " FROM detail_access d";

constexpr std::string_view kTextJoins =
    " LEFT JOIN sdb.dict_referer rf ON rf.id=d.referer_id"
    " LEFT JOIN sdb.dict_ua ua ON ua.id=d.ua_id"
    " LEFT JOIN sdb.spider sp ON sp.id=d.spider_id";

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

// The count reads the whole day, so it joins only the dictionaries the
// condition names: a left join on a primary key never changes the number of
// rows, and skipping three lookups per row makes an unfiltered count of a
// busy day several times cheaper.
Result<int64_t> countRows(store::Database& db, const Where& wh) {
  std::string sql(kCount);
  if (wh.uses_uri) sql += kURIJoin;
  if (wh.uses_ip) sql += kIPJoin;
  if (wh.uses_method) sql += kMethodJoin;
  sql += " WHERE ";
  sql += wh.sql;
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  const auto args = wh.Args();
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row ? st->Int(0) : 0;
}

Result<Json> pageRows(store::Database& db, const Where& wh, int64_t size, int64_t offset) {
  std::string sql(kPage);
  sql += kURIJoin;
  sql += kIPJoin;
  sql += kMethodJoin;
  sql += kTextJoins;
  sql += " WHERE ";
  sql += wh.sql;
  sql += " ORDER BY d.ts DESC, d.id DESC LIMIT ? OFFSET ?";
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  auto args = wh.Args();
  args.push_back(store::ToArg(size));
  args.push_back(store::ToArg(offset));
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  return rowsToMaps(*st);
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
  auto total = countRows(*db, wh);
  if (!total) {
    writeErr(w, 500, total.error().message);
    return;
  }
  auto logs = pageRows(*db, wh, f.size, pageOffset(f.page, f.size));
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
