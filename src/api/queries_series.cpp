// The read queries of spans of days: the range series and the period tables
// (see queries.h). A site_id of 0 or less sums every site.
#include <string>

#include "api/queries.h"

namespace kestrovan::api {
namespace {

// Runs `sql` with `args`, then the site when one is chosen.
template <class... A>
Result<Json> withSite(Db& db, const std::string& sql, int64_t site_id, const A&... args) {
  // The site is bound after every other argument, so its placeholder must be the last ? in `sql`.
  // Each caller therefore appends the site condition after its other conditions and before GROUP
  // BY or ORDER BY.
  return site_id > 0 ? db.q(sql, args..., site_id) : db.q(sql, args...);
}

// Must test site_id exactly as withSite does. A condition without a bound value, or a value
// without its ?, makes the query fail.
std::string siteCond(int64_t site_id) { return site_id > 0 ? " AND site_id=?" : ""; }

}  // namespace

Result<Json> SpanSlots(Db& db, int64_t site_id, int from, int to, bool hourly) {
  // ip and uv take the largest minute count of a group, not a sum, while the other columns are
  // summed across sites.
  std::string sql =
      "SELECT date, hour, minute, SUM(request) AS request, SUM(page_request) AS page_request, "
      "SUM(sent_bytes) AS sent_bytes, SUM(recv_bytes) AS recv_bytes, SUM(pc) AS pc, "
      "SUM(mobile) AS mobile, SUM(method_get) AS mget, SUM(method_post) AS mpost, "
      "SUM(spider) AS spider, SUM(slow) AS slow, MAX(ip_count) AS ip, MAX(uv_count) AS uv, "
      "SUM(take_sum) AS take_sum, SUM(take_count) AS take_count "
      "FROM metric_minute WHERE date>=? AND date<=?";
  sql += siteCond(site_id);
  // An hourly group holds up to 60 minute rows and reports the minute of an arbitrary one. For a
  // single day this gives at most 24 hourly or 1440 minute rows; slots without data are absent.
  sql += hourly ? " GROUP BY date, hour ORDER BY date, hour"
                : " GROUP BY date, hour, minute ORDER BY date, hour, minute";
  return withSite(db, sql, site_id, from, to);
}

Result<Json> SpanDayRows(Db& db, int64_t site_id, int from, int to) {
  // There is no GROUP BY, so across all sites each date has one row per site, and the caller adds
  // them up per date.
  const std::string sql =
      "SELECT date, request, page_request, pv, spider_request, slow_count, sent_bytes, "
      "recv_bytes, unique_ip, unique_uv FROM metric_day WHERE date>=? AND date<=?" +
      siteCond(site_id) + " ORDER BY date";
  return withSite(db, sql, site_id, from, to);
}

Result<Json> SpanDayTakes(Db& db, int64_t site_id, int from, int to) {
  // One row per date that has minute rows. Response times exist only in the minute table.
  const std::string sql =
      "SELECT date, SUM(request) AS request, SUM(take_sum) AS take_sum, "
      "SUM(take_count) AS take_count FROM metric_minute WHERE date>=? AND date<=?" +
      siteCond(site_id) + " GROUP BY date";
  return withSite(db, sql, site_id, from, to);
}

Result<Json> SpanDistinctSums(Db& db, int64_t site_id, int from, int to) {
  // Always one row. The sums add each day's and each site's distinct counts, so a visitor seen on
  // two days counts twice.
  const std::string sql =
      "SELECT COALESCE(SUM(pv),0) AS pv, COALESCE(SUM(unique_uv),0) AS uv, "
      "COALESCE(SUM(unique_ip),0) AS ip FROM metric_day WHERE date>=? AND date<=?" +
      siteCond(site_id);
  return withSite(db, sql, site_id, from, to);
}

Result<Json> PeriodDays(Db& db, int64_t site_id, int from) {
  // There is no upper bound: every date from `from` to the newest, grouped across sites.
  const std::string sql =
      "SELECT date, SUM(request) AS request, SUM(page_request) AS page_request, SUM(pv) AS pv,"
      "SUM(spider_request) AS spider, SUM(slow_count) AS slow, SUM(sent_bytes) AS sb, "
      "SUM(recv_bytes) AS rb,SUM(unique_ip) AS ip, SUM(unique_uv) AS uv\n\t\tFROM metric_day "
      "WHERE date>=?" +
      siteCond(site_id) + " GROUP BY date ORDER BY date";
  return withSite(db, sql, site_id, from);
}

Result<Json> PeriodDayDevices(Db& db, int64_t site_id, int from) {
  // There is no ORDER BY, so rows come in whatever order the database gives.
  const std::string sql =
      "SELECT date, SUM(pc) AS pc, SUM(mobile) AS mobile, SUM(method_get) AS "
      "mget, SUM(method_post) AS mpost\n\t\tFROM metric_minute WHERE date>=?" +
      siteCond(site_id) + " GROUP BY date";
  return withSite(db, sql, site_id, from);
}

Result<Json> PeriodDayMethods(Db& db, int64_t site_id, int from) {
  // The site condition names d.site_id instead of using siteCond, but it keeps the same site_id >
  // 0 test, so withSite still binds to match. The result has one row per date and method text.
  const std::string sql =
      "SELECT d.date AS date, m.val AS val, SUM(d.count) AS count FROM "
      "dim_method d\n\t\tJOIN dict_method m ON m.id=d.method_id WHERE d.date>=?" +
      std::string(site_id > 0 ? " AND d.site_id=?" : "") + " GROUP BY d.date, m.val";
  return withSite(db, sql, site_id, from);
}

Result<Json> PeriodHours(Db& db, int64_t site_id, int day) {
  // At most 24 rows. ip and uv are the busiest minute's counts within each hour.
  const std::string sql =
      "SELECT hour, SUM(request) AS request, SUM(page_request) AS page_request,"
      "SUM(sent_bytes) AS sent_bytes, SUM(recv_bytes) AS recv_bytes, SUM(pc) AS pc, SUM(mobile) "
      "AS mobile,SUM(method_get) AS mget, SUM(method_post) AS mpost, SUM(slow) AS slow, "
      "SUM(spider) AS spider,MAX(ip_count) AS ip, MAX(uv_count) AS uv, SUM(take_sum) AS "
      "take_sum, SUM(take_count) AS take_count FROM metric_minute WHERE date=?" +
      siteCond(site_id) + " GROUP BY hour ORDER BY hour";
  return withSite(db, sql, site_id, day);
}

Result<Json> PeriodDayTotal(Db& db, int64_t site_id, int day) {
  // Always one row, with zeros for a day without figures.
  const std::string sql =
      "SELECT COALESCE(SUM(request),0) AS request, COALESCE(SUM(page_request),0) "
      "AS page_request, COALESCE(SUM(pv),0) AS pv, COALESCE(SUM(spider_request),0) "
      "AS spider_request, COALESCE(SUM(slow_count),0) AS slow_count, "
      "COALESCE(SUM(sent_bytes),0) AS sent_bytes, COALESCE(SUM(recv_bytes),0) AS "
      "recv_bytes, COALESCE(SUM(unique_ip),0) AS unique_ip, "
      "COALESCE(SUM(unique_uv),0) AS unique_uv FROM metric_day WHERE date=?" +
      siteCond(site_id);
  return withSite(db, sql, site_id, day);
}

Result<Json> PeriodMinuteTotal(Db& db, int64_t site_id, int day) {
  // Always one row from the minute table, with zeros for a day without minute rows.
  const std::string sql =
      "SELECT COALESCE(SUM(pc),0) AS pc, COALESCE(SUM(mobile),0) AS mobile, "
      "COALESCE(SUM(method_get),0) AS method_get, COALESCE(SUM(method_post),0) "
      "AS method_post FROM metric_minute WHERE date=?" +
      siteCond(site_id);
  return withSite(db, sql, site_id, day);
}

}  // namespace kestrovan::api
