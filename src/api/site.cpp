// One site's day: the summary and trend of its page and the ranking lists
// (pages, addresses, referrers, crawlers, status codes, devices, sessions,
// missing paths, slow requests).
//
// Every statement binds its values; sort keys, filters and limits enter the
// statement text only as fixed fragments chosen here.
#include <map>
#include <string>

#include "api/context.h"
#include "api/handlers.h"
#include "api/query.h"
#include "api/range.h"
#include "api/reply.h"
#include "api/router.h"
#include "base/calendar.h"

namespace kestrovan::api {
namespace {

// The day of a request: `date` as YYYY-MM-DD or YYYYMMDD, today otherwise.
int requestDay(Context& c, const Request& r) {
  const int today = c.clock.Today();
  return parseDate(qStr(r, "date", cal::DateText(today)), today);
}

// Writes {"date": ..., key: rows}, or 500 with the database error.
void writeList(Response& w, int day, const char* key, Result<Json> rows) {
  if (!rows) return writeErr(w, 500, rows.error().message);
  Json out = Json::object();
  out["date"] = cal::DateText(day);
  out[key] = std::move(*rows);
  writeJSON(w, out);
}

// The rows of a read whose failure is not reported: null then.
Json rowsOrNull(Result<Json> rows) { return rows ? std::move(*rows) : Json(nullptr); }

// Sort column of the URI list for an `order` value; the request count for
// anything unknown.
const char* uriOrderColumn(std::string_view order) {
  if (order == "ip") return "d.unique_ip";
  if (order == "pv") return "d.page_request";
  if (order == "take") return "d.take_sum";
  if (order == "sent_bytes") return "d.sent_bytes";
  if (order == "spider") return "d.spider_request";
  return "d.request";
}

std::string_view trimmed(std::string_view t) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace

void hSummary(Context& c, const Request& r, Response& w) {
  const SiteIDParam id = pathSiteID(r);
  if (!id.ok) return writeErr(w, 400, "站点参数错误");
  const int day = requestDay(c, r);

  Result<Json> metric = c.db.q("SELECT * FROM metric_day WHERE site_id=? AND date=?", id.id, day);
  if (!metric) return writeErr(w, 500, metric.error().message);

  const SiteLabel label = LoadSiteLabel(c.db, id.id);

  Json dates = Json::array();
  if (Result<Json> rows =
          c.db.q("SELECT DISTINCT date FROM metric_day WHERE site_id=? ORDER BY date DESC LIMIT 60",
                 id.id)) {
    for (const Json& row : *rows) {
      if (row["date"].is_number_integer())
        dates.push_back(cal::DateText(static_cast<int>(num(row["date"]))));
    }
  }

  Result<Json> minute = c.db.q(
      "SELECT COALESCE(SUM(pc),0) AS pc, COALESCE(SUM(mobile),0) AS mobile, "
      "COALESCE(SUM(gzip),0) AS gzip, COALESCE(SUM(slow),0) AS slow "
      "FROM metric_minute WHERE site_id=? AND date=?",
      id.id, day);

  Json device = rowsOrNull(c.db.q(
      "SELECT browser AS name, SUM(count) AS count FROM dim_browser WHERE site_id=? AND date=? "
      "GROUP BY browser ORDER BY count DESC LIMIT 12",
      id.id, day));
  Json os = rowsOrNull(
      c.db.q("SELECT os AS name, SUM(count) AS count FROM dim_os WHERE site_id=? AND date=? "
             "GROUP BY os ORDER BY count DESC LIMIT 12",
             id.id, day));
  Json method =
      rowsOrNull(c.db.q("SELECT m.val AS name, SUM(d.count) AS count FROM dim_method d "
                        "JOIN dict_method m ON m.id=d.method_id WHERE d.site_id=? AND d.date=? "
                        "GROUP BY d.method_id ORDER BY count DESC",
                        id.id, day));

  Json out = Json::object();
  out["site_id"] = id.id;
  out["site_name"] = label.name;
  out["alias"] = label.alias;
  out["date"] = cal::DateText(day);
  out["dates"] = std::move(dates);
  const Json minute_row = minute && !minute->empty() ? (*minute)[0] : Json::object();
  for (const char* k : {"pc", "mobile", "gzip", "slow"}) out[k] = num(minute_row.value(k, Json()));
  out["device"] = std::move(device);
  out["os"] = std::move(os);
  out["method"] = std::move(method);
  out["metric"] = metric->empty() ? Json(nullptr) : (*metric)[0];
  writeJSON(w, out);
}

void hTrend(Context& c, const Request& r, Response& w) {
  const SiteIDParam id = pathSiteID(r);
  if (!id.ok) return writeErr(w, 400, "站点参数错误");
  const int today = c.clock.Today();

  if (qStr(r, "mode", "minute") == "day") {
    const std::vector<int> dates = dateList(qInt(r, "days", 30), today);
    Result<Json> rows = c.db.q(
        "SELECT date, SUM(request) AS request, SUM(page_request) AS page_request, SUM(pv) AS pv, "
        "SUM(spider_request) AS spider, SUM(unique_ip) AS ip, SUM(unique_uv) AS uv, "
        "SUM(sent_bytes) AS sent_bytes, SUM(slow_count) AS slow FROM metric_day "
        "WHERE site_id=? AND date>=? GROUP BY date ORDER BY date",
        id.id, dates.front());
    if (!rows) return writeErr(w, 500, rows.error().message);
    std::map<int64_t, Json> by_date;
    for (Json& row : *rows) {
      if (row["date"].is_number_integer()) by_date.emplace(num(row["date"]), std::move(row));
    }
    Json points = Json::array();
    for (int d : dates) {
      if (d > today) continue;
      auto it = by_date.find(d);
      Json p;
      if (it != by_date.end()) {
        p = std::move(it->second);
      } else {
        p = Json::object();
        p["date"] = d;
        for (const char* k :
             {"request", "page_request", "pv", "spider", "ip", "uv", "sent_bytes", "slow"}) {
          p[k] = 0;
        }
      }
      p["date_str"] = cal::DateText(d);
      points.push_back(std::move(p));
    }
    Json out = Json::object();
    out["mode"] = "day";
    out["points"] = std::move(points);
    return writeJSON(w, out);
  }

  const int day = parseDate(qStr(r, "date", cal::DateText(today)), today);
  Result<Json> rows = c.db.q(
      "SELECT hour, minute, request, page_request, sent_bytes, recv_bytes, take_sum, take_count, "
      "take_max, ip_count, uv_count, spider, slow, status_200, status_404, status_499, "
      "status_500, status_502, status_504, status_other FROM metric_minute "
      "WHERE site_id=? AND date=? ORDER BY hour, minute",
      id.id, day);
  if (!rows) return writeErr(w, 500, rows.error().message);
  Json out = Json::object();
  out["mode"] = "minute";
  out["date"] = cal::DateText(day);
  out["points"] = std::move(*rows);
  writeJSON(w, out);
}

void hURIs(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  const int64_t limit = qInt(r, "limit", 100);
  const std::string kw(trimmed(qStr(r, "kw", "")));
  std::string sql =
      "SELECT u.val AS uri, d.request, d.page_request, d.spider_request, d.sent_bytes, "
      "d.recv_bytes, d.unique_ip, d.status_ok, d.status_err, d.take_sum, d.take_max, "
      "d.last_time, CASE WHEN d.page_request > 0 THEN d.take_sum / d.request END AS take_avg "
      "FROM dim_uri d JOIN dict_uri u ON u.id=d.uri_id WHERE d.site_id=? AND d.date=?";
  if (!kw.empty()) sql += " AND u.val LIKE ?";
  sql += " ORDER BY ";
  sql += uriOrderColumn(qStr(r, "order", "request"));
  sql += " DESC LIMIT ?";
  writeList(w, day, "uris",
            kw.empty() ? c.db.q(sql, id, day, limit) : c.db.q(sql, id, day, "%" + kw + "%", limit));
}

void hIPs(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  const int64_t spider = qInt(r, "spider", -1);
  std::string sql =
      "SELECT i.val AS ip, d.request, d.page_request, d.spider, d.is_fake, d.spider_id, "
      "COALESCE(sp.name,'') AS spider_name, d.sent_bytes, d.recv_bytes, d.ua_count, d.uri_count, "
      "d.first_time, d.last_time, COALESCE(a.val,'') AS ua FROM dim_ip d "
      "JOIN dict_ip i ON i.id=d.ip_id LEFT JOIN spider sp ON sp.id=d.spider_id "
      "LEFT JOIN dict_ua a ON a.id=d.ua_id WHERE d.site_id=? AND d.date=?";
  if (spider == 1) sql += " AND d.spider>0";
  if (spider == 0) sql += " AND d.spider=0";
  sql += " ORDER BY d.request DESC LIMIT ?";
  writeList(w, day, "ips", c.db.q(sql, id, day, qInt(r, "limit", 100)));
}

void hReferers(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  // The empty referrer has no dictionary row; it is listed as the empty text.
  writeList(w, day, "referers",
            c.db.q("SELECT COALESCE(f.val,'') AS referer, SUM(d.request) AS request, "
                   "SUM(d.spider) AS spider, SUM(d.sent_bytes) AS sent_bytes FROM dim_referer d "
                   "LEFT JOIN dict_referer f ON f.id=d.referer_id WHERE d.site_id=? AND d.date=? "
                   "GROUP BY d.referer_id ORDER BY request DESC LIMIT 200",
                   id, day));
}

void hSpiders(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  std::string sql =
      "SELECT sp.id AS id, sp.name AS name, sp.host AS host, SUM(d.total) AS total, "
      "SUM(d.fake) AS fake";
  for (int h = 0; h < 24; ++h) {
    sql += ", SUM(d.h" + std::to_string(h) + ") AS h" + std::to_string(h);
  }
  sql +=
      " FROM dim_spider d JOIN spider sp ON sp.id=d.spider_id WHERE d.site_id=? AND d.date=? "
      "GROUP BY d.spider_id ORDER BY total DESC";
  writeList(w, day, "spiders", c.db.q(sql, id, day));
}

void hStatus(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const std::vector<int> dates = dateList(qInt(r, "days", 1), c.clock.Today());
  Result<Json> rows = c.db.q(
      "SELECT status, SUM(count) AS count FROM dim_status WHERE site_id=? AND date>=? "
      "GROUP BY status ORDER BY count DESC",
      id, dates.front());
  if (!rows) return writeErr(w, 500, rows.error().message);
  Json out = Json::object();
  out["status"] = std::move(*rows);
  writeJSON(w, out);
}

void hDevices(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  Json out = Json::object();
  out["date"] = cal::DateText(day);
  out["browsers"] = rowsOrNull(c.db.q(
      "SELECT browser AS name, SUM(count) AS count FROM dim_browser WHERE site_id=? AND date=? "
      "GROUP BY browser ORDER BY count DESC LIMIT 20",
      id, day));
  out["os"] = rowsOrNull(
      c.db.q("SELECT os AS name, SUM(count) AS count FROM dim_os WHERE site_id=? AND date=? "
             "GROUP BY os ORDER BY count DESC LIMIT 20",
             id, day));
  out["ua"] = rowsOrNull(c.db.q(
      "SELECT a.val AS name, SUM(d.count) AS count FROM dim_ua d JOIN dict_ua a ON a.id=d.ua_id "
      "WHERE d.site_id=? AND d.date=? GROUP BY d.ua_id ORDER BY count DESC LIMIT 30",
      id, day));
  writeJSON(w, out);
}

void hSessions(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  writeList(
      w, day, "sessions",
      c.db.q(
          "SELECT x.session_key, i.val AS ip, COALESCE(a.val,'') AS ua, x.start_time, "
          "x.end_time, x.request, COALESCE(e.val,'') AS entry_uri, COALESCE(l.val,'') AS last_uri, "
          "COALESCE(f.val,'') AS referer, x.device, x.browser, x.end_time - x.start_time AS "
          "duration "
          "FROM session x LEFT JOIN dict_ip i ON i.id=x.ip_id LEFT JOIN dict_ua a ON a.id=x.ua_id "
          "LEFT JOIN dict_uri e ON e.id=x.in_uri_id LEFT JOIN dict_uri l ON l.id=x.last_uri_id "
          "LEFT JOIN dict_referer f ON f.id=x.referer_id WHERE x.site_id=? AND x.date=? "
          "ORDER BY x.request DESC LIMIT ?",
          id, day, qInt(r, "limit", 200)));
}

void hMissing(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  writeList(w, day, "missing",
            c.db.q("SELECT path, status, count, first_time, last_time, spider, disabled, handled "
                   "FROM missing_path WHERE site_id=? AND date=? ORDER BY count DESC LIMIT 500",
                   id, day));
}

void hSlow(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  writeList(
      w, day, "slow",
      c.db.q("SELECT x.ts, u.val AS uri, i.val AS ip, m.val AS method, x.status, x.take, "
             "COALESCE(sp.name,'') AS spider_name FROM slow x "
             "LEFT JOIN dict_uri u ON u.id=x.uri_id LEFT JOIN dict_ip i ON i.id=x.ip_id "
             "LEFT JOIN dict_method m ON m.id=x.method_id LEFT JOIN spider sp ON sp.id=x.spider_id "
             "WHERE x.site_id=? AND x.date=? ORDER BY x.take DESC LIMIT 500",
             id, day));
}

}  // namespace kestrovan::api
