/*
 * Fills reply JSON with distinct visitor (uv) and address (ip) figures read from the stored day
 * sets. PutSpanDistinct writes the span's totals and their kinds, and for all sites also fills day
 * points from the same query. PutHourDistinct matches stored hour rows to hour points by their
 * (date, hour) pair. A point whose date or hour cannot be read gets key 0 or -1, matches nothing
 * and keeps its values.
 */
#include "api/distinct_figures.h"

#include <map>
#include <string>
#include <utility>

#include "store/distinct.h"

namespace kestrovan::api {
namespace {

// A point's date as a date integer, from a date text ("2026-03-07", as the
// handlers write them) or an integer; 0 for anything else.
int dateOf(const Json& p) {
  const auto it = p.find("date");
  if (it == p.end()) return 0;
  if (it->is_number_integer()) return it->get<int>();
  if (!it->is_string()) return 0;
  const std::string& t = it->get_ref<const std::string&>();
  // Only the exact form YYYY-MM-DD is read, with its dashes skipped: "2026-03-07" gives 20260307,
  // while "2026-3-7" gives 0.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return 0;
  int date = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (t[i] < '0' || t[i] > '9') return 0;
    date = date * 10 + (t[i] - '0');
  }
  return date;
}

int hourOf(const Json& p) {
  const auto it = p.find("hour");
  return it != p.end() && it->is_number_integer() ? it->get<int>() : -1;
}

}  // namespace

Status PutSpanDistinct(store::Database& db, int64_t site_id, int from, int to, Json& o,
                       Json* day_points) {
  // Per-day figures are recomputed only for all sites, because one site's points already hold its
  // day counts.
  const bool by_day = day_points != nullptr && site_id <= 0;
  store::SpanAndDays f;
  if (by_day) {
    KV_ASSIGN(both, store::SpanDistinctByDay(db, site_id, from, to));
    f = std::move(both);
  } else {
    KV_ASSIGN(span, store::SpanDistinct(db, site_id, from, to));
    f.span = span;
  }
  o["uv"] = f.span.uv.value;
  o["ip"] = f.span.ip.value;
  Json how = Json::object();
  how["uv"] = store::DistinctKey(f.span.uv.how);
  how["ip"] = store::DistinctKey(f.span.ip.how);
  o["distinct"] = std::move(how);
  if (!by_day) return {};
  for (Json& p : *day_points) {
    const auto it = f.days.find(dateOf(p));
    if (it == f.days.end()) continue;
    p["uv"] = it->second.uv.value;
    p["ip"] = it->second.ip.value;
  }
  return {};
}

Status PutHourDistinct(store::Database& db, int64_t site_id, int from, int to, Json& points) {
  KV_ASSIGN(rows, store::HourDistinct(db, site_id, from, to));
  std::map<std::pair<int, int>, const store::HourDistinctRow*> by_hour;
  // The pointers point into `rows`, which outlives the map. If two rows share a (date, hour), the
  // later one wins.
  for (const store::HourDistinctRow& h : rows) by_hour[{h.date, h.hour}] = &h;
  for (Json& p : points) {
    const auto it = by_hour.find({dateOf(p), hourOf(p)});
    if (it == by_hour.end()) continue;
    p["uv"] = it->second->uv;
    p["ip"] = it->second->ip;
  }
  return {};
}

}  // namespace kestrovan::api
