// The all-sites endpoints: overview, site list, dates with data, the alias of
// a site, and the health check.
#include <map>

#include "api/handlers.h"
#include "api/query.h"
#include "api/reply.h"

namespace kestrovan::api {

namespace {

// The keys of one overview series row, in reply order.
constexpr const char* kSeriesKeys[] = {"request", "page_request", "pv",         "spider", "ip",
                                       "uv",      "sent_bytes",   "recv_bytes", "slow"};

// A list, or null when its query failed (the overview's today reads).
Json listOrNull(Result<Json> r) { return r ? std::move(*r) : Json(nullptr); }

int64_t intOr0(const Result<store::Value>& v) {
  if (v && std::holds_alternative<int64_t>(*v)) return std::get<int64_t>(*v);
  return 0;
}

}  // namespace

void hOverview(Context& c, const Request& r, Response& w) {
  const int t = c.clock.Today();
  const std::vector<int> d = dateList(qInt(r, "days", 30), t);
  auto rows = c.db.q(
      "SELECT date, SUM(request) AS request, SUM(page_request) AS page_request, SUM(pv) AS pv, "
      "SUM(spider_request) AS spider, SUM(unique_ip) AS ip, SUM(unique_uv) AS uv, "
      "SUM(sent_bytes) AS sent_bytes, SUM(recv_bytes) AS recv_bytes, SUM(slow_count) AS slow "
      "FROM metric_day WHERE date >= ? GROUP BY date ORDER BY date",
      d.front());
  if (!rows) {
    writeErr(w, 500, rows.error().message);
    return;
  }
  std::map<int64_t, Json> by_date;
  for (auto& row : *rows) {
    const auto date = row.find("date");
    if (date == row.end() || !date->is_number_integer()) continue;
    const int64_t key = date->get<int64_t>();
    by_date[key] = std::move(row);
  }
  Json series = Json::array();
  for (int day : d) {
    Json e;
    if (auto it = by_date.find(day); it != by_date.end()) {
      e = std::move(it->second);
    } else {
      e = Json::object();
      e["date"] = day;
      for (const char* k : kSeriesKeys) e[k] = 0;
    }
    e["date_str"] = dateText(day);
    series.push_back(std::move(e));
  }

  Json today_sum = Json::object();
  {
    auto sums = c.db.q(
        "SELECT COALESCE(SUM(request),0) AS request, COALESCE(SUM(pc),0) AS pc, "
        "COALESCE(SUM(mobile),0) AS mobile, COALESCE(SUM(gzip),0) AS gzip "
        "FROM metric_minute WHERE date=?",
        t);
    for (const char* k : {"request", "pc", "mobile", "gzip"}) {
      today_sum[k] =
          (sums && !sums->empty() && (*sums)[0][k].is_number_integer()) ? (*sums)[0][k] : Json(0);
    }
  }
  Json status =
      listOrNull(c.db.q("SELECT status, SUM(count) AS count FROM dim_status WHERE date=? "
                        "GROUP BY status ORDER BY count DESC",
                        t));
  // Both lists group the day's rows first and look texts up only for the
  // rows that stay: the day holds thousands of rows, the reply ten.
  Json top_uri = listOrNull(
      c.db.q("SELECT u.val AS uri, t.pv AS pv, t.request AS request FROM ("
             "SELECT uri_id, SUM(page_request) AS pv, SUM(request) AS request FROM dim_uri d "
             "WHERE date=? AND EXISTS (SELECT 1 FROM dict_uri WHERE id = d.uri_id) "
             "GROUP BY uri_id ORDER BY pv DESC, request DESC LIMIT 10) t "
             "JOIN dict_uri u ON u.id = t.uri_id ORDER BY pv DESC, request DESC",
             t));
  Json referers =
      listOrNull(c.db.q("SELECT f.val AS referer, t.request AS request FROM ("
                        "SELECT referer_id, SUM(request) AS request FROM dim_referer WHERE date=? "
                        "GROUP BY referer_id) t JOIN dict_referer f ON f.id = t.referer_id "
                        "WHERE f.val <> '' ORDER BY request DESC LIMIT 10",
                        t));
  Json spiders =
      listOrNull(c.db.q("SELECT p.name AS name, SUM(d.total) AS total, SUM(d.fake) AS fake "
                        "FROM dim_spider d JOIN spider p ON p.id = d.spider_id WHERE d.date=? "
                        "GROUP BY d.spider_id ORDER BY total DESC",
                        t));
  Json sites = listOrNull(c.db.q(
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
      t));

  Json dates = Json::array();
  for (int day : d) dates.push_back(day);
  Json v = Json::object();
  v["today"] = dateText(t);
  v["dates"] = std::move(dates);
  v["series"] = std::move(series);
  v["today_sum"] = std::move(today_sum);
  v["status"] = std::move(status);
  v["top_uri"] = std::move(top_uri);
  v["referers"] = std::move(referers);
  v["spiders"] = std::move(spiders);
  v["sites"] = std::move(sites);
  writeJSON(w, v);
}

void hSites(Context& c, const Request& r, Response& w) {
  const int64_t days = qInt(r, "days", 7);
  const std::vector<int> d = dateList(days, c.clock.Today());
  auto rows = c.db.q(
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
      d.back(), d.front());
  if (!rows) {
    writeErr(w, 500, rows.error().message);
    return;
  }
  Json v = Json::object();
  v["days"] = days;
  v["sites"] = std::move(*rows);
  writeJSON(w, v);
}

void hDates(Context& c, const Request& r, Response& w) {
  auto rows = c.db.q("SELECT DISTINCT date FROM metric_day ORDER BY date DESC LIMIT 400");
  if (!rows) {
    writeErr(w, 500, rows.error().message);
    return;
  }
  Json dates = Json::array();
  for (const auto& row : *rows) {
    if (row["date"].is_number_integer()) dates.push_back(dateText(row["date"].get<int>()));
  }
  Json v = Json::object();
  v["dates"] = std::move(dates);
  v["today"] = dateText(c.clock.Today());
  writeJSON(w, v);
}

void hSetAlias(Context& c, const Request& r, Response& w) {
  auto body = readBodyObject(r);
  int64_t id = 0;
  std::string alias;
  if (!body || bodyInt(*body, "id", &id) == FieldState::kBadType ||
      bodyText(*body, "alias", &alias) == FieldState::kBadType) {
    writeErr(w, 400, "请求格式错误");
    return;
  }
  auto done =
      c.db.exec("UPDATE site SET alias=?, updated_at=? WHERE id=?", alias, c.clock.Now(), id);
  if (!done) {
    writeErr(w, 500, done.error().message);
    return;
  }
  Json v = Json::object();
  v["ok"] = true;
  writeJSON(w, v);
}

void hHealth(Context& c, const Request& r, Response& w) {
  Json v = Json::object();
  v["ok"] = true;
  v["version"] = std::string(c.version);
  v["sites"] = intOr0(c.db.qValue("SELECT COUNT(*) FROM site"));
  v["today_request"] = intOr0(
      c.db.qValue("SELECT COALESCE(SUM(request),0) FROM metric_day WHERE date=?", c.clock.Today()));
  writeJSON(w, v);
}

void hNotImplemented(Context& c, const Request& r, Response& w) { writeErr(w, 501, "尚未实现"); }

}  // namespace kestrovan::api
