// GET /api/export: one of seven tables as a CSV download: a day's stored
// requests of a site (with the search's filters), the site's per-day IP,
// URL, crawler, referrer and missing-path lists, and every site's day figures.
// The whole table is read before the first byte is sent, so a failure is
// still a JSON error reply.
#include <array>

#include "api/csv.h"
#include "api/detail.h"
#include "api/handlers.h"
#include "api/query.h"
#include "api/reply.h"

namespace kestrovan::api {
namespace {

constexpr int64_t kDefaultLimit = 20000;

constexpr std::string_view kLogsSelect =
    "SELECT d.ts, COALESCE(i.val,'') AS ip, COALESCE(u.val,'') AS uri,"
    "COALESCE(m.val,'') AS method, d.status, d.sent_bytes, d.recv_bytes, d.take_ms, d.is_page,"
    "d.is_spider, d.is_fake, d.is_slow, d.device, d.browser, COALESCE(sp.name,'') AS spider,"
    "COALESCE(rf.val,'') AS referer, COALESCE(ua.val,'') AS ua\n\t\tFROM detail_access d"
    " LEFT JOIN sdb.dict_ip i ON i.id=d.ip_id"
    " LEFT JOIN sdb.dict_uri u ON u.id=d.uri_id"
    " LEFT JOIN sdb.dict_method m ON m.id=d.method_id"
    " LEFT JOIN sdb.dict_referer rf ON rf.id=d.referer_id"
    " LEFT JOIN sdb.dict_ua ua ON ua.id=d.ua_id"
    " LEFT JOIN sdb.spider sp ON sp.id=d.spider_id";

// One downloadable table of the main database.
struct Kind {
  std::string_view name;   // the `kind` parameter
  std::string_view sql;    // statement and order
  std::string_view word;   // first word of the file name
  bool site_and_date;      // binds site_id, then the date
};

constexpr std::array<Kind, 6> kKinds = {{
    {"ips",
     "SELECT i.val AS ip, d.request, d.page_request, d.spider, is_fake,\n\t\t\td.sent_bytes, "
     "d.recv_bytes, d.ua_count, d.uri_count, d.first_time, d.last_time\n\t\t\tFROM dim_ip d JOIN "
     "dict_ip i ON i.id=d.ip_id WHERE d.site_id=? AND d.date=? ORDER BY d.request DESC",
     "IP统计", true},
    {"uris",
     "SELECT u.val AS uri, d.request, d.page_request, d.spider_request, d.sent_bytes,\n\t\t\t"
     "d.recv_bytes, d.unique_ip, d.status_ok, d.status_err, d.take_sum, d.take_max\n\t\t\tFROM "
     "dim_uri d JOIN dict_uri u ON u.id=d.uri_id WHERE d.site_id=? AND d.date=? ORDER BY "
     "d.request DESC",
     "URL统计", true},
    {"sites",
     "SELECT s.id, s.name, m.date, m.request, m.page_request, m.pv,\n\t\t\tm.spider_request, "
     "m.unique_ip, m.unique_uv, m.slow_count, m.sent_bytes, m.recv_bytes\n\t\t\tFROM site s LEFT "
     "JOIN metric_day m ON m.site_id=s.id ORDER BY m.date DESC, m.request DESC",
     "站点汇总", false},
    {"missing",
     "SELECT path, status, count, first_time, last_time, spider\n\t\t\tFROM missing_path WHERE "
     "site_id=? AND date=? ORDER BY count DESC",
     "404清单", true},
    {"spiders",
     "SELECT sp.name AS 蜘蛛, SUM(d.total) AS 请求数, SUM(d.fake) AS 假蜘蛛\n\t\t\tFROM "
     "dim_spider d JOIN spider sp ON sp.id=d.spider_id WHERE d.site_id=? AND d.date=?\n\t\t\t"
     "GROUP BY sp.id ORDER BY 请求数 DESC",
     "蜘蛛统计", true},
    {"referers",
     "SELECT r.val AS referer, SUM(d.request) AS request, SUM(d.spider) AS spider\n\t\t\tFROM "
     "dim_referer d JOIN dict_referer r ON r.id=d.referer_id\n\t\t\tWHERE d.site_id=? AND "
     "d.date=? GROUP BY d.referer_id ORDER BY request DESC",
     "来源统计", true},
}};

// The day's requests of the filter, newest first (ties: the later stored
// first), at most `limit` of them, as CSV records.
Result<std::vector<CSVRecord>> exportLogs(Server& s, int64_t limit, const LogFilter& f) {
  auto db = s.openDetail(f.date);
  if (!db) return Fail(db.error());
  const Where wh = f.where();
  std::string sql(kLogsSelect);
  sql += " WHERE ";
  sql += wh.sql;
  sql += " ORDER BY d.ts DESC, d.id DESC LIMIT ?";
  auto st = db->Prepare(sql);
  if (!st) return Fail(st.error());
  auto args = wh.Args();
  args.push_back(store::ToArg(limit));
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  auto rows = rowsToMaps(*st);
  if (!rows) return Fail(rows.error());
  return mapsToCSV(*rows);
}

void writeCSV(Server& s, Response& w, std::string_view word,
              const std::vector<CSVRecord>& records) {
  w.status = 200;
  w.set_header("Content-Disposition", ContentDisposition(CSVFileName(word, s.now())));
  w.set_content(CSVBody(records), "text/csv; charset=utf-8");
}

}  // namespace

void hExport(Server& s, const Request& r, Response& w) {
  const int today = s.today();
  const std::string kind = qStr(r, "kind", "logs");
  const int64_t site_id = qInt(r, "site_id", 0);
  const int date = parseDate(qStr(r, "date", dateText(today)), today);

  if (kind == "logs") {
    LogFilter f;  // no method, device or time filter here
    f.site_id = site_id;
    f.date = date;
    f.uri = qStr(r, "uri", "");
    f.ip = qStr(r, "ip", "");
    f.status = qStr(r, "status", "");
    f.only_page = qInt(r, "only_page", -1);
    f.spider = qInt(r, "spider", -1);
    int64_t limit = qInt(r, "limit", kDefaultLimit);
    if (limit <= 0) limit = kDefaultLimit;  // "no rows" is never what was asked for
    auto recs = exportLogs(s, limit, f);
    if (!recs) {
      writeErr(w, 500, recs.error().message);
      return;
    }
    writeCSV(s, w, "访问明细", *recs);
    return;
  }

  for (const Kind& k : kKinds) {
    if (k.name != kind) continue;
    auto rows = k.site_and_date ? s.q(k.sql, site_id, date) : s.q(k.sql);
    if (!rows) {
      writeErr(w, 500, rows.error().message);
      return;
    }
    writeCSV(s, w, k.word, mapsToCSV(*rows));
    return;
  }
  writeErr(w, 400, "不支持的导出类型");
}

}  // namespace kestrovan::api
