// The all-sites endpoints: overview, site list, dates with data, the alias of
// a site, and the health check.
#include <map>

#include "api/distinct_figures.h"
#include "api/handlers.h"
#include "api/queries.h"
#include "api/query.h"
#include "api/range.h"
#include "api/reply.h"
#include "api/senders.h"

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
  // The last `days` days, or a chosen span (from, to: date texts) however
  // long ago, up to the longest span any endpoint answers.
  std::vector<int> d = dateList(qInt(r, "days", 30), t);
  const int from = parseDateStr(qStr(r, "from", "")), to = parseDateStr(qStr(r, "to", ""));
  if (from != 0 && to != 0) d = dayRange(from, to);
  auto rows = OverviewDays(c.db, d.front());
  if (rows) {
    // Days after the span (a chosen span in the past) are not its days.
    Json kept = Json::array();
    for (Json& row : *rows)
      if (num(row.value("date", Json())) <= d.back()) kept.push_back(std::move(row));
    *rows = std::move(kept);
  }
  if (!rows) {
    writeErr(w, 500, rows.error().message);
    return;
  }
  // The sites' visitors of a day counted once across the sites, and the
  // span's cards: sums, and visitors and addresses counted once in the span.
  Json summary = Json::object();
  {
    auto lease = c.db.Acquire();
    Status st = lease ? PutSpanDistinct(**lease, 0, d.front(), d.back(), summary, &*rows)
                      : Fail(lease.error());
    if (!st) {
      writeErr(w, 500, st.error().message);
      return;
    }
  }
  for (const char* k :
       {"request", "page_request", "pv", "spider", "sent_bytes", "recv_bytes", "slow"}) {
    int64_t sum = 0;
    for (const Json& row : *rows) sum += num(row.value(k, Json()));
    summary[k] = sum;
  }
  summary["days"] = d.size();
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
    auto sums = OverviewMinuteSums(c.db, t);
    for (const char* k : {"request", "pc", "mobile", "gzip"}) {
      today_sum[k] =
          (sums && !sums->empty() && (*sums)[0][k].is_number_integer()) ? (*sums)[0][k] : Json(0);
    }
  }
  Json status = listOrNull(OverviewStatus(c.db, t));
  Json top_uri = listOrNull(OverviewTopURIs(c.db, t));
  Json referers = listOrNull(OverviewReferers(c.db, t));
  Json spiders = listOrNull(OverviewSpiders(c.db, t));
  Json sites = listOrNull(OverviewSites(c.db, t));

  Json dates = Json::array();
  for (int day : d) dates.push_back(day);
  Json v = Json::object();
  v["today"] = dateText(t);
  v["dates"] = std::move(dates);
  v["series"] = std::move(series);
  v["summary"] = std::move(summary);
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
  auto rows = SitesSince(c.db, d.front(), d.back());
  if (!rows) {
    writeErr(w, 500, rows.error().message);
    return;
  }
  // Each site's visitors and addresses counted once over the days.
  {
    auto lease = c.db.Acquire();
    if (!lease) return writeErr(w, 500, lease.error().message);
    for (Json& row : *rows) {
      const int64_t id = num(row.value("id", Json()));
      if (id <= 0) continue;
      if (Status st = PutSpanDistinct(**lease, id, d.front(), d.back(), row); !st)
        return writeErr(w, 500, st.error().message);
    }
  }
  Json v = Json::object();
  v["days"] = days;
  v["sites"] = std::move(*rows);
  writeJSON(w, v);
}

void hDates(Context& c, const Request& r, Response& w) {
  auto rows = DatesWithFigures(c.db);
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
  auto done = SetSiteAlias(c.db, id, alias, c.clock.Now());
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
  v["sites"] = intOr0(SiteCount(c.db));
  v["today_request"] = intOr0(DayRequests(c.db, c.clock.Today()));
  v["network"] = SenderTotals(c.db);
  writeJSON(w, v);
}

}  // namespace kestrovan::api
