// The read queries of one site's day (see queries.h).
#include <string>

#include "api/queries.h"

namespace kestrovan::api {

Result<Json> SiteDayFigures(Db& db, int64_t site_id, int day) {
  // Returns all columns as the table stores them, and an empty list when the site has no row that
  // day.
  return db.q("SELECT * FROM metric_day WHERE site_id=? AND date=?", site_id, day);
}

Result<Json> SiteDates(Db& db, int64_t site_id) {
  // The site's 60 newest dates with figures.
  return db.q("SELECT DISTINCT date FROM metric_day WHERE site_id=? ORDER BY date DESC LIMIT 60",
              site_id);
}

Result<Json> SiteMinuteSums(Db& db, int64_t site_id, int day) {
  // One row, with 0s when the day has no minute rows.
  return db.q(
      "SELECT COALESCE(SUM(pc),0) AS pc, COALESCE(SUM(mobile),0) AS mobile, "
      "COALESCE(SUM(gzip),0) AS gzip, COALESCE(SUM(slow),0) AS slow "
      "FROM metric_minute WHERE site_id=? AND date=?",
      site_id, day);
}

Result<Json> SiteBrowsers(Db& db, int64_t site_id, int day, int limit) {
  // `limit` is bound as the last placeholder, so the caller sets the list length.
  return db.q(
      "SELECT browser AS name, SUM(count) AS count FROM dim_browser WHERE site_id=? AND date=? "
      "GROUP BY browser ORDER BY count DESC LIMIT ?",
      site_id, day, limit);
}

Result<Json> SiteSystems(Db& db, int64_t site_id, int day, int limit) {
  return db.q(
      "SELECT os AS name, SUM(count) AS count FROM dim_os WHERE site_id=? AND date=? "
      "GROUP BY os ORDER BY count DESC LIMIT ?",
      site_id, day, limit);
}

Result<Json> SiteMethods(Db& db, int64_t site_id, int day) {
  // Methods appear by their text. A method_id without a dict_method row is left out by the inner
  // join.
  return db.q(
      "SELECT m.val AS name, SUM(d.count) AS count FROM dim_method d "
      "JOIN dict_method m ON m.id=d.method_id WHERE d.site_id=? AND d.date=? "
      "GROUP BY d.method_id ORDER BY count DESC",
      site_id, day);
}

Result<Json> SiteAgents(Db& db, int64_t site_id, int day) {
  // The 30 most frequent agent texts.
  return db.q(
      "SELECT a.val AS name, SUM(d.count) AS count FROM dim_ua d JOIN dict_ua a ON a.id=d.ua_id "
      "WHERE d.site_id=? AND d.date=? GROUP BY d.ua_id ORDER BY count DESC LIMIT 30",
      site_id, day);
}

Result<Json> SiteTrendDays(Db& db, int64_t site_id, int from) {
  // From `from` to the newest date, oldest first.
  return db.q(
      "SELECT date, SUM(request) AS request, SUM(page_request) AS page_request, SUM(pv) AS pv, "
      "SUM(spider_request) AS spider, SUM(unique_ip) AS ip, SUM(unique_uv) AS uv, "
      "SUM(sent_bytes) AS sent_bytes, SUM(slow_count) AS slow FROM metric_day "
      "WHERE site_id=? AND date>=? GROUP BY date ORDER BY date",
      site_id, from);
}

Result<Json> SiteMinutes(Db& db, int64_t site_id, int day) {
  // Minute rows as stored, without sums. Minutes without a row are absent, not zero.
  return db.q(
      "SELECT hour, minute, request, page_request, sent_bytes, recv_bytes, take_sum, take_count, "
      "take_max, ip_count, uv_count, spider, slow, status_200, status_404, status_499, "
      "status_500, status_502, status_504, status_other FROM metric_minute "
      "WHERE site_id=? AND date=? ORDER BY hour, minute",
      site_id, day);
}

// Any text not listed, including the empty one, falls back to kRequest.
URIOrder URIOrderOf(std::string_view order) {
  if (order == "ip") return URIOrder::kIP;
  if (order == "pv") return URIOrder::kPV;
  if (order == "take") return URIOrder::kTake;
  if (order == "sent_bytes") return URIOrder::kSentBytes;
  if (order == "spider") return URIOrder::kSpider;
  return URIOrder::kRequest;
}

namespace {

// The ORDER BY column comes only from these fixed texts, never from request input. kRequest and
// any value not handled give d.request.
const char* uriOrderColumn(URIOrder order) {
  switch (order) {
    case URIOrder::kIP:
      return "d.unique_ip";
    case URIOrder::kPV:
      return "d.page_request";
    case URIOrder::kTake:
      return "d.take_sum";
    case URIOrder::kSentBytes:
      return "d.sent_bytes";
    case URIOrder::kSpider:
      return "d.spider_request";
    case URIOrder::kRequest:
      break;
  }
  return "d.request";
}

}  // namespace

Result<Json> SiteURIs(Db& db, int64_t site_id, int day, std::string_view like, URIOrder order,
                      int64_t limit) {
  std::string sql =
      "SELECT u.val AS uri, d.request, d.page_request, d.spider_request, d.sent_bytes, "
      "d.recv_bytes, d.unique_ip, d.status_ok, d.status_err, d.take_sum, d.take_max, "
      "d.last_time, CASE WHEN d.page_request > 0 THEN d.take_sum / d.request END AS take_avg "
      "FROM dim_uri d JOIN dict_uri u ON u.id=d.uri_id WHERE d.site_id=? AND d.date=?";
  // The pattern is bound, not spliced, and used as given, so any % or _ in it act as wildcards.
  // Its ? sits between the date and the LIMIT.
  if (!like.empty()) sql += " AND u.val LIKE ?";
  sql += " ORDER BY ";
  sql += uriOrderColumn(order);
  sql += " DESC LIMIT ?";
  // The argument order follows the placeholder order: site, day, optional pattern, limit.
  return like.empty() ? db.q(sql, site_id, day, limit) : db.q(sql, site_id, day, like, limit);
}

Result<Json> SiteIPs(Db& db, int64_t site_id, int day, SpiderFilter spiders, int64_t limit) {
  // The LEFT JOINs keep addresses without a spider or agent row, shown with empty names.
  std::string sql =
      "SELECT i.val AS ip, d.request, d.page_request, d.spider, d.is_fake, d.spider_id, "
      "COALESCE(sp.name,'') AS spider_name, d.sent_bytes, d.recv_bytes, d.ua_count, d.uri_count, "
      "d.first_time, d.last_time, COALESCE(a.val,'') AS ua FROM dim_ip d "
      "JOIN dict_ip i ON i.id=d.ip_id LEFT JOIN spider sp ON sp.id=d.spider_id "
      "LEFT JOIN dict_ua a ON a.id=d.ua_id WHERE d.site_id=? AND d.date=?";
  // Any filter value other than these two adds no condition and lists every address.
  if (spiders == SpiderFilter::kOnlySpiders) sql += " AND d.spider>0";
  if (spiders == SpiderFilter::kNoSpiders) sql += " AND d.spider=0";
  sql += " ORDER BY d.request DESC LIMIT ?";
  return db.q(sql, site_id, day, limit);
}

// The empty referrer has no dictionary row; it is listed as the empty text.
Result<Json> SiteReferers(Db& db, int64_t site_id, int day) {
  // Top 200 by requests. The LEFT JOIN keeps rows whose id has no dictionary entry.
  return db.q(
      "SELECT COALESCE(f.val,'') AS referer, SUM(d.request) AS request, "
      "SUM(d.spider) AS spider, SUM(d.sent_bytes) AS sent_bytes FROM dim_referer d "
      "LEFT JOIN dict_referer f ON f.id=d.referer_id WHERE d.site_id=? AND d.date=? "
      "GROUP BY d.referer_id ORDER BY request DESC LIMIT 200",
      site_id, day);
}

Result<Json> SiteSpiders(Db& db, int64_t site_id, int day) {
  std::string sql =
      "SELECT sp.id AS id, sp.name AS name, sp.host AS host, SUM(d.total) AS total, "
      "SUM(d.fake) AS fake";
  // Appends one sum per hour column. For h=5 the text is ", SUM(d.h5) AS h5", so the loop yields
  // h0 through h23.
  for (int h = 0; h < 24; ++h) {
    sql += ", SUM(d.h" + std::to_string(h) + ") AS h" + std::to_string(h);
  }
  sql +=
      " FROM dim_spider d JOIN spider sp ON sp.id=d.spider_id WHERE d.site_id=? AND d.date=? "
      "GROUP BY d.spider_id ORDER BY total DESC";
  return db.q(sql, site_id, day);
}

Result<Json> SiteStatus(Db& db, int64_t site_id, int from) {
  // From `from` onward, with no upper date, summed per status.
  return db.q(
      "SELECT status, SUM(count) AS count FROM dim_status WHERE site_id=? AND date>=? "
      "GROUP BY status ORDER BY count DESC",
      site_id, from);
}

Result<Json> SiteSessions(Db& db, int64_t site_id, int day, int64_t limit) {
  // The LEFT JOINs keep sessions whose ids lack a dictionary row. Those texts become empty, except
  // the address, which stays NULL. duration is end_time minus start_time in the stored units.
  return db.q(
      "SELECT x.session_key, i.val AS ip, COALESCE(a.val,'') AS ua, x.start_time, "
      "x.end_time, x.request, COALESCE(e.val,'') AS entry_uri, COALESCE(l.val,'') AS last_uri, "
      "COALESCE(f.val,'') AS referer, x.device, x.browser, x.end_time - x.start_time AS "
      "duration "
      "FROM session x LEFT JOIN dict_ip i ON i.id=x.ip_id LEFT JOIN dict_ua a ON a.id=x.ua_id "
      "LEFT JOIN dict_uri e ON e.id=x.in_uri_id LEFT JOIN dict_uri l ON l.id=x.last_uri_id "
      "LEFT JOIN dict_referer f ON f.id=x.referer_id WHERE x.site_id=? AND x.date=? "
      "ORDER BY x.request DESC LIMIT ?",
      site_id, day, limit);
}

Result<Json> SiteMissing(Db& db, int64_t site_id, int day) {
  // The 500 most frequent missing paths of the day.
  return db.q(
      "SELECT path, status, count, first_time, last_time, spider, disabled, handled "
      "FROM missing_path WHERE site_id=? AND date=? ORDER BY count DESC LIMIT 500",
      site_id, day);
}

Result<Json> SiteSlow(Db& db, int64_t site_id, int day) {
  // The 500 slowest requests of the day, slowest first. A missing dictionary row leaves that field
  // NULL; a missing spider row gives an empty spider name.
  return db.q(
      "SELECT x.ts, u.val AS uri, i.val AS ip, m.val AS method, x.status, x.take, "
      "COALESCE(sp.name,'') AS spider_name FROM slow x "
      "LEFT JOIN dict_uri u ON u.id=x.uri_id LEFT JOIN dict_ip i ON i.id=x.ip_id "
      "LEFT JOIN dict_method m ON m.id=x.method_id LEFT JOIN spider sp ON sp.id=x.spider_id "
      "WHERE x.site_id=? AND x.date=? ORDER BY x.take DESC LIMIT 500",
      site_id, day);
}

}  // namespace kestrovan::api
