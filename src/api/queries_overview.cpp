// The all-sites read queries, the site label, the alias write and the main
// database's part of the realtime view and of the CSV download (see
// queries.h).
#include "api/queries.h"

namespace kestrovan::api {

// Sums every site's day row per date from `from` onward. A date with no row for any site is absent
// rather than zero, so no gaps are filled here.
Result<Json> OverviewDays(Db& db, int from) {
  return db.q(
      "SELECT date, SUM(request) AS request, SUM(page_request) AS page_request, SUM(pv) AS pv, "
      "SUM(spider_request) AS spider, SUM(unique_ip) AS ip, SUM(unique_uv) AS uv, "
      "SUM(sent_bytes) AS sent_bytes, SUM(recv_bytes) AS recv_bytes, SUM(slow_count) AS slow "
      "FROM metric_day WHERE date >= ? GROUP BY date ORDER BY date",
      from);
}

// An aggregate without GROUP BY always yields one row, and COALESCE turns an empty day's NULL sums
// into 0, so the reply is never an empty list.
Result<Json> OverviewMinuteSums(Db& db, int day) {
  return db.q(
      "SELECT COALESCE(SUM(request),0) AS request, COALESCE(SUM(pc),0) AS pc, "
      "COALESCE(SUM(mobile),0) AS mobile, COALESCE(SUM(gzip),0) AS gzip "
      "FROM metric_minute WHERE date=?",
      day);
}

// All sites' status counts of the day, one row per status, largest first.
Result<Json> OverviewStatus(Db& db, int day) {
  return db.q(
      "SELECT status, SUM(count) AS count FROM dim_status WHERE date=? "
      "GROUP BY status ORDER BY count DESC",
      day);
}

// Both lists group the day's rows first and look texts up only for the rows
// that stay: the day holds thousands of rows, the reply ten.
Result<Json> OverviewTopURIs(Db& db, int day) {
  // The EXISTS test drops ids with no dictionary row before the LIMIT, so the ten places are not
  // spent on rows the outer JOIN would then lose. The outer ORDER BY is repeated because the join
  // does not keep the inner order. Ties on pv fall to request.
  return db.q(
      "SELECT u.val AS uri, t.pv AS pv, t.request AS request FROM ("
      "SELECT uri_id, SUM(page_request) AS pv, SUM(request) AS request FROM dim_uri d "
      "WHERE date=? AND EXISTS (SELECT 1 FROM dict_uri WHERE id = d.uri_id) "
      "GROUP BY uri_id ORDER BY pv DESC, request DESC LIMIT 10) t "
      "JOIN dict_uri u ON u.id = t.uri_id ORDER BY pv DESC, request DESC",
      day);
}

Result<Json> OverviewReferers(Db& db, int day) {
  // Unlike the URI list, every id is grouped and joined first and the LIMIT comes after the
  // empty-text filter, so the empty referrer never takes one of the ten places.
  return db.q(
      "SELECT f.val AS referer, t.request AS request FROM ("
      "SELECT referer_id, SUM(request) AS request FROM dim_referer WHERE date=? "
      "GROUP BY referer_id) t JOIN dict_referer f ON f.id = t.referer_id "
      "WHERE f.val <> '' ORDER BY request DESC LIMIT 10",
      day);
}

Result<Json> OverviewSpiders(Db& db, int day) {
  // The inner join leaves out spider ids without a spider row; rows are grouped per spider id,
  // busiest first.
  return db.q(
      "SELECT p.name AS name, SUM(d.total) AS total, SUM(d.fake) AS fake "
      "FROM dim_spider d JOIN spider p ON p.id = d.spider_id WHERE d.date=? "
      "GROUP BY d.spider_id ORDER BY total DESC",
      day);
}

Result<Json> OverviewSites(Db& db, int day) {
  // Every ?1 reuses the one bound day. With the date in its ON clause, the LEFT JOIN keeps sites
  // with no figures that day; their values COALESCE to 0, so they sort last.
  return db.q(
      "SELECT s.id AS id, s.name AS name, s.alias AS alias, "
      "COALESCE(m.request,0) AS request, COALESCE(m.page_request,0) AS page_request, "
      "COALESCE(m.pv,0) AS pv, COALESCE(m.spider_request,0) AS spider, "
      "COALESCE(m.unique_ip,0) AS ip, COALESCE(m.unique_uv,0) AS uv, "
      "COALESCE(m.slow_count,0) AS slow, COALESCE(m.sent_bytes,0) AS sent_bytes, "
      "(SELECT COUNT(*) FROM dim_uri du WHERE du.site_id = s.id AND du.date = ?1) AS uri_count, "
      "(SELECT COUNT(*) FROM missing_path mp WHERE mp.site_id = s.id AND mp.date = ?1) "
      "AS missing_count "
      "FROM site s LEFT JOIN metric_day m ON m.site_id = s.id AND m.date = ?1 "
      "ORDER BY request DESC",
      day);
}

Result<Json> SitesSince(Db& db, int from, int last) {
  // The first ? is the day of the missing-path count and the second is the start of the span, so
  // `last` is bound before `from`. The span condition sits in the ON clause, so a site without
  // rows still appears, with 0 figures and last_date 0. Distinct addresses and visitors take the
  // largest single day, not the sum of the days.
  return db.q(
      "SELECT s.id AS id, s.name AS name, s.alias AS alias, "
      "COALESCE(SUM(m.request),0) AS request, COALESCE(SUM(m.page_request),0) AS page_request, "
      "COALESCE(SUM(m.pv),0) AS pv, COALESCE(SUM(m.sent_bytes),0) AS sent_bytes, "
      "COALESCE(SUM(m.recv_bytes),0) AS recv_bytes, "
      "COALESCE(SUM(m.spider_request),0) AS spider, COALESCE(MAX(m.unique_ip),0) AS ip, "
      "COALESCE(MAX(m.unique_uv),0) AS uv, COALESCE(SUM(m.slow_count),0) AS slow, "
      "COALESCE(MAX(m.date),0) AS last_date, "
      "(SELECT COUNT(*) FROM missing_path mp WHERE mp.site_id = s.id AND mp.date = ?) "
      "AS missing_count "
      "FROM site s LEFT JOIN metric_day m ON m.site_id = s.id AND m.date >= ? "
      "GROUP BY s.id ORDER BY request DESC",
      last, from);
}

Result<Json> DatesWithFigures(Db& db) {
  // Newest first, at most 400 dates.
  return db.q("SELECT DISTINCT date FROM metric_day ORDER BY date DESC LIMIT 400");
}

Result<store::Value> SiteCount(Db& db) { return db.qValue("SELECT COUNT(*) FROM site"); }

Result<store::Value> DayRequests(Db& db, int day) {
  // COALESCE gives 0 for a day with no rows.
  return db.qValue("SELECT COALESCE(SUM(request),0) FROM metric_day WHERE date=?", day);
}

Result<int64_t> SetSiteAlias(Db& db, int64_t site_id, std::string_view alias, int64_t now) {
  // Also stamps updated_at with the caller's `now`; an unknown id matches no row.
  return db.exec("UPDATE site SET alias=?, updated_at=? WHERE id=?", alias, now, site_id);
}

Result<Json> SiteNameAlias(Db& db, int64_t site_id) {
  // LoadSiteLabel reads only the first row of this result.
  return db.q("SELECT name, alias FROM site WHERE id=?", site_id);
}

// All sites' requests of one minute bucket: the realtime card shows the
// installation's load, not one site's.
Result<store::Value> MinuteRequests(Db& db, int date, int hour, int minute) {
  // COALESCE gives 0 for a minute with no rows.
  return db.qValue(
      "SELECT COALESCE(SUM(request),0) FROM metric_minute WHERE date=? AND hour=? AND minute=?",
      date, hour, minute);
}

Result<Json> ExportListRows(Db& db, ExportList list, int64_t site_id, int date) {
  switch (list) {
    case ExportList::kIPs:
      // The "\n\t\t\t" runs inside the texts are only whitespace to SQL. Each list is bound to one
      // site and date, except the sites list, and is ordered busiest first.
      return db.q(
          "SELECT i.val AS ip, d.request, d.page_request, d.spider, is_fake,\n\t\t\td.sent_bytes, "
          "d.recv_bytes, d.ua_count, d.uri_count, d.first_time, d.last_time\n\t\t\tFROM dim_ip d "
          "JOIN dict_ip i ON i.id=d.ip_id WHERE d.site_id=? AND d.date=? ORDER BY d.request DESC",
          site_id, date);
    case ExportList::kURIs:
      return db.q(
          "SELECT u.val AS uri, d.request, d.page_request, d.spider_request, d.sent_bytes,\n\t\t\t"
          "d.recv_bytes, d.unique_ip, d.status_ok, d.status_err, d.take_sum, d.take_max\n\t\t\t"
          "FROM dim_uri d JOIN dict_uri u ON u.id=d.uri_id WHERE d.site_id=? AND d.date=? ORDER "
          "BY d.request DESC",
          site_id, date);
    case ExportList::kSites:
      // This list takes neither site_id nor date: it covers every site on every day. The LEFT JOIN
      // keeps a site without figures as one row whose date and values are NULL.
      return db.q(
          "SELECT s.id, s.name, m.date, m.request, m.page_request, m.pv,\n\t\t\tm.spider_request, "
          "m.unique_ip, m.unique_uv, m.slow_count, m.sent_bytes, m.recv_bytes\n\t\t\tFROM site s "
          "LEFT JOIN metric_day m ON m.site_id=s.id ORDER BY m.date DESC, m.request DESC");
    case ExportList::kMissing:
      return db.q(
          "SELECT path, status, count, first_time, last_time, spider\n\t\t\tFROM missing_path "
          "WHERE site_id=? AND date=? ORDER BY count DESC",
          site_id, date);
    case ExportList::kSpiders:
      // The column aliases here become the keys of the returned rows, and ORDER BY refers to the
      // count by its alias.
      return db.q(
          "SELECT sp.name AS 蜘蛛, SUM(d.total) AS 请求数, SUM(d.fake) AS 假蜘蛛\n\t\t\tFROM "
          "dim_spider d JOIN spider sp ON sp.id=d.spider_id WHERE d.site_id=? AND d.date=?\n\t\t\t"
          "GROUP BY sp.id ORDER BY 请求数 DESC",
          site_id, date);
    case ExportList::kReferers:
      return db.q(
          "SELECT r.val AS referer, SUM(d.request) AS request, SUM(d.spider) AS spider\n\t\t\t"
          "FROM dim_referer d JOIN dict_referer r ON r.id=d.referer_id\n\t\t\tWHERE d.site_id=? "
          "AND d.date=? GROUP BY d.referer_id ORDER BY request DESC",
          site_id, date);
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return Fail("unknown list");
}

}  // namespace kestrovan::api
