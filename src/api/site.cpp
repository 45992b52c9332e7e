// One site's day: the summary and trend of its page and the ranking lists
// (pages, addresses, referrers, crawlers, status codes, devices, sessions,
// missing paths, slow requests). The statements are in queries_site.cpp.
#include <map>
#include <string>

#include "api/context.h"
#include "api/handlers.h"
#include "api/queries.h"
#include "api/query.h"
#include "api/range.h"
#include "api/reply.h"
#include "api/router.h"
#include "base/calendar.h"
#include "base/text.h"
#include "spider/matcher.h"

namespace kestrovan::api {
namespace {

// The day of a request: `date` as YYYY-MM-DD or YYYYMMDD, today otherwise.
int requestDay(Context& c, const Request& r) {
  // The `date` parameter defaults to today's own text, so a missing parameter resolves to today as
  // well.
  const int today = c.clock.Today();
  return parseDate(qStr(r, "date", cal::DateText(today)), today);
}

// Writes {"date": ..., key: rows}, or 500 with the database error.
void writeList(Response& w, int day, const char* key, Result<Json> rows) {
  // A failed read ends in 500 with the database message; otherwise the rows are moved under `key`
  // beside the day's text.
  if (!rows) return writeErr(w, 500, rows.error().message);
  Json out = Json::object();
  out["date"] = cal::DateText(day);
  out[key] = std::move(*rows);
  writeJSON(w, out);
}

// The rows of a read whose failure is not reported: null then.
Json rowsOrNull(Result<Json> rows) { return rows ? std::move(*rows) : Json(nullptr); }

}  // namespace

void hSummary(Context& c, const Request& r, Response& w) {
  const SiteIDParam id = pathSiteID(r);
  // A bad site parameter is refused with 400 before any database read.
  if (!id.ok) return writeErr(w, 400, "站点参数错误");
  const int day = requestDay(c, r);

  // The day's figures are the one read of this reply whose failure is reported; every later read
  // degrades to an empty or null part instead.
  Result<Json> metric = SiteDayFigures(c.db, id.id, day);
  if (!metric) return writeErr(w, 500, metric.error().message);

  // The label is loaded without an error check; its name and alias go out as loaded.
  const SiteLabel label = LoadSiteLabel(c.db, id.id);

  Json dates = Json::array();
  // A failed read leaves `dates` empty; rows whose date is not an integer are skipped, and each
  // other becomes text, 20240229 giving "2024-02-29".
  if (Result<Json> rows = SiteDates(c.db, id.id)) {
    for (const Json& row : *rows) {
      if (row["date"].is_number_integer())
        dates.push_back(cal::DateText(static_cast<int>(num(row["date"]))));
    }
  }

  Result<Json> minute = SiteMinuteSums(c.db, id.id, day);
  // Browsers and systems are capped at 12 rows here, against 20 in hDevices.
  Json device = rowsOrNull(SiteBrowsers(c.db, id.id, day, 12));
  Json os = rowsOrNull(SiteSystems(c.db, id.id, day, 12));
  Json method = rowsOrNull(SiteMethods(c.db, id.id, day));

  Json out = Json::object();
  out["site_id"] = id.id;
  out["site_name"] = label.name;
  out["alias"] = label.alias;
  out["date"] = cal::DateText(day);
  out["dates"] = std::move(dates);
  // A failed or empty minute read leaves an empty object, so each of the four counters is num of a
  // null value.
  const Json minute_row = minute && !minute->empty() ? (*minute)[0] : Json::object();
  for (const char* k : {"pc", "mobile", "gzip", "slow"}) out[k] = num(minute_row.value(k, Json()));
  out["device"] = std::move(device);
  out["os"] = std::move(os);
  out["method"] = std::move(method);
  // Only the first figures row is sent; no row at all gives null.
  out["metric"] = metric->empty() ? Json(nullptr) : (*metric)[0];
  writeJSON(w, out);
}

void hTrend(Context& c, const Request& r, Response& w) {
  const SiteIDParam id = pathSiteID(r);
  if (!id.ok) return writeErr(w, 400, "站点参数错误");
  const int today = c.clock.Today();

  // Only mode "day" selects the daily series; any other value, or none, gives the minute series.
  if (qStr(r, "mode", "minute") == "day") {
    // `days` defaults to 30; the first listed date is passed as the earliest day to read.
    const std::vector<int> dates = dateList(qInt(r, "days", 30), today);
    Result<Json> rows = SiteTrendDays(c.db, id.id, dates.front());
    if (!rows) return writeErr(w, 500, rows.error().message);
    // Rows are keyed by date so each listed day can be looked up; emplace keeps the first row of a
    // repeated date.
    std::map<int64_t, Json> by_date;
    for (Json& row : *rows) {
      if (row["date"].is_number_integer()) by_date.emplace(num(row["date"]), std::move(row));
    }
    Json points = Json::array();
    for (int d : dates) {
      // Listed days after today are left out.
      if (d > today) continue;
      auto it = by_date.find(d);
      Json p;
      if (it != by_date.end()) {
        p = std::move(it->second);
      } else {
        // A day without a row gets zeros for all eight counters, so the series has one point per
        // listed day up to today.
        p = Json::object();
        p["date"] = d;
        for (const char* k :
             {"request", "page_request", "pv", "spider", "ip", "uv", "sent_bytes", "slow"}) {
          p[k] = 0;
        }
      }
      // Every point, found or filled, gets the date as text beside the integer.
      p["date_str"] = cal::DateText(d);
      points.push_back(std::move(p));
    }
    Json out = Json::object();
    out["mode"] = "day";
    out["points"] = std::move(points);
    return writeJSON(w, out);
  }

  const int day = parseDate(qStr(r, "date", cal::DateText(today)), today);
  Result<Json> rows = SiteMinutes(c.db, id.id, day);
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
  // A non-empty keyword is trimmed and wrapped in % on both sides as a LIKE pattern, "api" giving
  // "%api%"; an empty one passes "". Order defaults to "request", limit to 100.
  const std::string kw(text::TrimSpace(qStr(r, "kw", "")));
  writeList(w, day, "uris",
            SiteURIs(c.db, id, day, kw.empty() ? "" : "%" + kw + "%",
                     URIOrderOf(qStr(r, "order", "request")), qInt(r, "limit", 100)));
}

void hIPs(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  const int64_t spider = qInt(r, "spider", -1);
  // spider=1 keeps only crawlers, spider=0 drops them, and any other value, the default -1
  // included, keeps all.
  const SpiderFilter filter = spider == 1   ? SpiderFilter::kOnlySpiders
                              : spider == 0 ? SpiderFilter::kNoSpiders
                                            : SpiderFilter::kAll;
  writeList(w, day, "ips", SiteIPs(c.db, id, day, filter, qInt(r, "limit", 100)));
}

void hReferers(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  writeList(w, day, "referers", SiteReferers(c.db, id, day));
}

void hSpiders(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  Result<Json> rows = SiteSpiders(c.db, id, day);
  // Each crawler's group (search, ai, seo, social, feed, monitor, tool,
  // other), so the page can keep search engines apart from tools.
  if (rows) {
    // Runs only when the read succeeded; each row's "id" is mapped to its group key, and a failed
    // read still reaches writeList, which answers 500.
    for (Json& row : *rows)
      row["group"] = spider::GroupKey(spider::GroupOf(num(row.value("id", Json()))));
  }
  writeList(w, day, "spiders", std::move(rows));
}

void hStatus(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  // `days` defaults to 1; only the first listed date is used, as the earliest day, and the reply
  // carries no date key.
  const std::vector<int> dates = dateList(qInt(r, "days", 1), c.clock.Today());
  Result<Json> rows = SiteStatus(c.db, id, dates.front());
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
  // No read failure becomes an error reply here: each of the three lists is null on its own when
  // its read fails.
  out["browsers"] = rowsOrNull(SiteBrowsers(c.db, id, day, 20));
  out["os"] = rowsOrNull(SiteSystems(c.db, id, day, 20));
  out["ua"] = rowsOrNull(SiteAgents(c.db, id, day));
  writeJSON(w, out);
}

void hSessions(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  // Sessions default to a limit of 200 rows.
  writeList(w, day, "sessions", SiteSessions(c.db, id, day, qInt(r, "limit", 200)));
}

void hMissing(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  writeList(w, day, "missing", SiteMissing(c.db, id, day));
}

void hSlow(Context& c, const Request& r, Response& w) {
  const int64_t id = pathSiteID(r).id;
  const int day = requestDay(c, r);
  writeList(w, day, "slow", SiteSlow(c.db, id, day));
}

}  // namespace kestrovan::api
