// GET /api/range and the date and value functions shared with the realtime
// view and the period tables.
#include "api/range.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <string>

#include "api/context.h"
#include "api/distinct_figures.h"
#include "api/handlers.h"
#include "api/queries.h"
#include "api/reply.h"
#include "base/calendar.h"
#include "base/text.h"

namespace kestrovan::api {
namespace {

// Whether the date integer, written as eight digits, is a real calendar day.
bool isCalendarDay(int date) {
  if (date < 0 || date > 99999999) return false;
  const int y = date / 10000, m = date / 100 % 100, d = date % 100;
  return m >= 1 && m <= 12 && d >= 1 && d <= cal::DaysInMonth(y, m);
}

int64_t dayNumber(int date) {
  return cal::DaysFromCivil(date / 10000, date / 100 % 100, date % 100);
}

int dateOfDayNumber(int64_t n) {
  const cal::Civil c = cal::CivilFromDays(n);
  return c.year * 10000 + c.month * 100 + c.day;
}

// Month and day of a date text ("2024-03-07" -> "03-07"), the short form of
// the axis labels.
std::string monthDay(int date) { return cal::DateText(date).substr(5); }

std::string slotLabel(int date, int hour, int minute, bool hourly, int today) {
  if (hourly) return fmt::format("{} {:02d}:00", monthDay(date), hour);
  if (isToday(date, today)) return fmt::format("{:02d}:{:02d}", hour, minute);
  return fmt::format("{} {:02d}:{:02d}", monthDay(date), hour, minute);
}

// A minute or hour point with every value 0.
Json emptySlotPoint(int date, int hour, int minute, bool hourly, int today) {
  Json p = Json::object();
  p["label"] = slotLabel(date, hour, minute, hourly, today);
  p["date"] = cal::DateText(date);
  p["hour"] = hour;
  p["minute"] = minute;
  for (const char* k : {"request", "page_request", "pv", "uv", "ip", "sent_bytes", "recv_bytes",
                        "pc", "mobile", "get", "post", "spider", "slow"}) {
    p[k] = 0;
  }
  p["qps"] = 0.0;
  p["take_avg"] = 0.0;
  p["take_sum"] = 0.0;
  p["take_count"] = 0.0;
  return p;
}

Result<Json> slotPoints(Context& c, int64_t site_id, int from, int to, bool hourly, int today) {
  Result<Json> rows = SpanSlots(c.db, site_id, from, to, hourly);
  if (!rows) return Fail(rows.error());

  Json points = Json::array();
  for (const Json& row : *rows) {
    const int date = static_cast<int>(num(row["date"]));
    const int hour = static_cast<int>(num(row["hour"]));
    // The minute of an hour group would be that of an arbitrary row; 0 says
    // plainly that it carries no meaning.
    const int minute = hourly ? 0 : static_cast<int>(num(row["minute"]));
    Json p = emptySlotPoint(date, hour, minute, hourly, today);
    const int64_t request = num(row["request"]);
    const int64_t page_request = num(row["page_request"]);
    const double take_sum = toF(row["take_sum"]);
    const double take_count = toF(row["take_count"]);
    p["request"] = request;
    p["page_request"] = page_request;
    p["pv"] = page_request;
    p["uv"] = num(row["uv"]);
    p["ip"] = num(row["ip"]);
    p["sent_bytes"] = num(row["sent_bytes"]);
    p["recv_bytes"] = num(row["recv_bytes"]);
    p["pc"] = num(row["pc"]);
    p["mobile"] = num(row["mobile"]);
    p["get"] = num(row["mget"]);
    p["post"] = num(row["mpost"]);
    p["spider"] = num(row["spider"]);
    p["slow"] = num(row["slow"]);
    p["qps"] = static_cast<double>(request) / (hourly ? 3600.0 : 60.0);
    p["take_avg"] = take_count > 0 ? take_sum / take_count : 0.0;
    p["take_sum"] = take_sum;
    p["take_count"] = take_count;
    points.push_back(std::move(p));
  }
  // An hour's visitors are those of the hour, not its busiest minute's.
  if (hourly) {
    auto lease = c.db.Acquire();
    if (!lease) return Fail(lease.error());
    KV_TRY(PutHourDistinct(**lease, site_id, from, to, points));
  }
  return points;
}

Result<Json> dayPoints(Context& c, int64_t site_id, int from, int to) {
  Result<Json> rows = SpanDayRows(c.db, site_id, from, to);
  if (!rows) return Fail(rows.error());

  struct Day {
    int64_t request = 0, page_request = 0, pv = 0, uv = 0, ip = 0, spider = 0, slow = 0;
    int64_t sent_bytes = 0, recv_bytes = 0;
    double take_sum = 0, take_count = 0, take_avg = 0, qps = 0;
  };
  std::map<int, Day> days;
  for (const Json& row : *rows) {
    Day& d = days[static_cast<int>(num(row["date"]))];
    d.request += num(row["request"]);
    d.page_request += num(row["page_request"]);
    d.pv += num(row["pv"]);
    d.uv += num(row["unique_uv"]);
    d.ip += num(row["unique_ip"]);
    d.spider += num(row["spider_request"]);
    d.slow += num(row["slow_count"]);
    d.sent_bytes += num(row["sent_bytes"]);
    d.recv_bytes += num(row["recv_bytes"]);
  }

  // Response times live only in the minute table; without them the points
  // still stand, so a failure here is not passed on.
  Result<Json> minute_rows = SpanDayTakes(c.db, site_id, from, to);
  if (minute_rows) {
    for (const Json& row : *minute_rows) {
      Day& d = days[static_cast<int>(num(row["date"]))];
      d.take_sum += toF(row["take_sum"]);
      d.take_count += toF(row["take_count"]);
      d.take_avg = d.take_count > 0 ? d.take_sum / d.take_count : 0.0;
      if (d.request == 0) d.request = num(row["request"]);
      d.qps = static_cast<double>(d.request) / 86400.0;
    }
  }

  Json points = Json::array();
  for (int date : dayRange(from, to)) {
    const auto it = days.find(date);
    const Day d = it == days.end() ? Day{} : it->second;
    Json p = Json::object();
    p["label"] = cal::DateText(date);
    p["date"] = cal::DateText(date);
    p["request"] = d.request;
    p["page_request"] = d.page_request;
    p["pv"] = d.pv;
    p["uv"] = d.uv;
    p["ip"] = d.ip;
    p["spider"] = d.spider;
    p["slow"] = d.slow;
    p["sent_bytes"] = d.sent_bytes;
    p["recv_bytes"] = d.recv_bytes;
    p["take_sum"] = d.take_sum;
    p["take_count"] = d.take_count;
    p["take_avg"] = d.take_avg;
    p["qps"] = d.qps;
    points.push_back(std::move(p));
  }
  return points;
}

// The summary of a span's points: sums, the response-time average, and page
// views and distinct visitors and addresses from the day table and the day
// sets whatever the granularity (a visitor active for an hour is one visitor
// of the day, not sixty visitors of sixty minutes; one of a week, not seven).
// With `day_points`, all sites' day points get each day's visitors counted
// once across the sites in the same pass.
Result<Json> summaryOf(Context& c, int64_t site_id, int from, int to, const Json& points, int days,
                       Json* day_points) {
  int64_t request = 0, spider = 0, slow = 0, sent = 0, recv = 0;
  double take_sum = 0, take_count = 0;
  for (const Json& p : points) {
    request += num(p["request"]);
    spider += num(p["spider"]);
    slow += num(p["slow"]);
    sent += num(p["sent_bytes"]);
    recv += num(p["recv_bytes"]);
    take_sum += toF(p["take_sum"]);
    take_count += toF(p["take_count"]);
  }
  Result<Json> day_sum = SpanDistinctSums(c.db, site_id, from, to);
  if (!day_sum) return Fail(day_sum.error());
  const Json day_row = day_sum->empty() ? Json::object() : (*day_sum)[0];

  Json summary = Json::object();
  summary["request"] = request;
  summary["pv"] = num(day_row.value("pv", Json()));
  {
    auto lease = c.db.Acquire();
    if (!lease) return Fail(lease.error());
    KV_TRY(PutSpanDistinct(**lease, site_id, from, to, summary, day_points));
  }
  summary["spider"] = spider;
  summary["slow"] = slow;
  summary["sent_bytes"] = sent;
  summary["recv_bytes"] = recv;
  summary["take_avg"] = take_count > 0 ? take_sum / take_count : 0.0;
  summary["days"] = days;
  return summary;
}

// Each summary figure's change against the comparison span, in percent
// (null where the comparison has 0: no meaningful change).
Json changeOf(const Json& cur, const Json& prev) {
  Json out = Json::object();
  for (const char* k :
       {"request", "pv", "uv", "ip", "spider", "slow", "sent_bytes", "recv_bytes", "take_avg"}) {
    const double a = toF(cur.value(k, Json())), b = toF(prev.value(k, Json()));
    out[k] = b != 0 ? Json(std::round((a - b) / b * 1000.0) / 10.0) : Json(nullptr);
  }
  return out;
}

bool isSlotGranularity(std::string_view g) { return g == "minute" || g == "hour"; }

// Minute or hour slot of a point relative to the first day of its span:
// day index * 1440 + hour * 60 + minute.
int64_t slotOf(const Json& p, int span_from) {
  const int date = parseDateStr(p.value("date", std::string()));
  return (dayNumber(date) - dayNumber(span_from)) * 1440 + num(p["hour"]) * 60 + num(p["minute"]);
}

// Gives the main and the comparison series the same slots, so that the i-th
// comparison point lies at the same time of day (and day of span) as the i-th
// main point: a slot present in only one series gets a zero point in the
// other. Slots of the main span that lie after `now_slot` on today (the
// future) are not added to the main series.
void alignSlots(Json& main, int main_from, Json& cmp, int cmp_from, bool hourly, int today,
                int now_minute_of_day) {
  std::map<int64_t, Json> by_main, by_cmp;
  for (Json& p : main) by_main.emplace(slotOf(p, main_from), std::move(p));
  for (Json& p : cmp) by_cmp.emplace(slotOf(p, cmp_from), std::move(p));

  std::map<int64_t, bool> slots;
  for (const auto& [slot, _] : by_main) slots[slot] = true;
  for (const auto& [slot, _] : by_cmp) {
    if (slots.contains(slot)) continue;
    const int date = shiftDate(main_from, static_cast<int>(slot / 1440));
    const int minute_of_day = static_cast<int>(slot % 1440);
    if (date > today || (date == today && minute_of_day > now_minute_of_day)) continue;
    slots[slot] = true;
  }

  Json new_main = Json::array(), new_cmp = Json::array();
  for (const auto& [slot, _] : slots) {
    const int index = static_cast<int>(slot / 1440);
    const int hour = static_cast<int>(slot % 1440 / 60), minute = static_cast<int>(slot % 60);
    auto m = by_main.find(slot);
    new_main.push_back(m != by_main.end() ? std::move(m->second)
                                          : emptySlotPoint(shiftDate(main_from, index), hour,
                                                           minute, hourly, today));
    auto c = by_cmp.find(slot);
    new_cmp.push_back(c != by_cmp.end() ? std::move(c->second)
                                        : emptySlotPoint(shiftDate(cmp_from, index), hour, minute,
                                                         hourly, today));
  }
  main = std::move(new_main);
  cmp = std::move(new_cmp);
}

int localMinuteOfDay(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_hour * 60 + tm.tm_min;
}

}  // namespace

int parseDateStr(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return 0;
  int date = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return 0;
    date = date * 10 + (text[i] - '0');
  }
  return isCalendarDay(date) ? date : 0;
}

int shiftDate(int date, int days) {
  if (!isCalendarDay(date)) return date;
  return dateOfDayNumber(dayNumber(date) + days);
}

std::vector<int> dayRange(int a, int b) {
  const int lo = std::min(a, b), hi = std::max(a, b);
  if (!isCalendarDay(lo) || !isCalendarDay(hi)) return {lo};
  const int64_t last = dayNumber(hi);
  const int64_t first = std::max(dayNumber(lo), last - (kMaxSpanDays - 1));
  std::vector<int> out;
  out.reserve(static_cast<size_t>(last - first + 1));
  for (int64_t n = first; n <= last; ++n) out.push_back(dateOfDayNumber(n));
  return out;
}

bool isToday(int date, int today) { return date == today; }

int64_t num(const Json& cell) {
  if (cell.is_number_integer()) {
    if (cell.is_number_unsigned()) {
      const uint64_t u = cell.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return cell.get<int64_t>();
  }
  if (cell.is_boolean()) return cell.get<bool>() ? 1 : 0;
  if (cell.is_number_float()) {
    const double d = cell.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (cell.is_string()) {
    return text::ParseInt64(text::TrimSpace(cell.get_ref<const std::string&>())).value_or(0);
  }
  return 0;
}

double toF(const Json& cell) {
  if (cell.is_number_integer()) {
    return cell.is_number_unsigned() ? static_cast<double>(cell.get<uint64_t>())
                                     : static_cast<double>(cell.get<int64_t>());
  }
  if (cell.is_number_float()) return cell.get<double>();
  if (cell.is_string()) {
    return text::ParseDouble(text::TrimSpace(cell.get_ref<const std::string&>())).value_or(0);
  }
  return 0;
}

Result<Json> rangePoints(Context& c, int64_t site_id, int from, int to,
                         std::string_view granularity, int today) {
  if (isSlotGranularity(granularity)) {
    return slotPoints(c, site_id, from, to, granularity == "hour", today);
  }
  return dayPoints(c, site_id, from, to);
}

void hRange(Context& c, const Request& r, Response& w) {
  const int today = c.clock.Today();
  int to = parseDateStr(qStr(r, "to", ""));
  if (to == 0) to = today;
  int from = parseDateStr(qStr(r, "from", ""));
  if (from == 0) from = shiftDate(to, -29);
  if (from > to) std::swap(from, to);
  // A span longer than the limit keeps its newest days, so `from` moves up.
  const std::vector<int> span = dayRange(from, to);
  from = span.front();
  const int days = static_cast<int>(span.size());

  std::string granularity = qStr(r, "granularity", "auto");
  if (granularity == "auto") granularity = days == 1 ? "minute" : days > 3 ? "day" : "hour";
  if (days != 1 && granularity == "minute") granularity = "hour";

  const int64_t site_id = qInt(r, "site_id", 0);
  Result<Json> points = rangePoints(c, site_id, from, to, granularity, today);
  if (!points) return writeErr(w, 500, points.error().message);

  Json out = Json::object();
  out["from"] = cal::DateText(from);
  out["to"] = cal::DateText(to);
  out["granularity"] = granularity;

  const std::string compare = qStr(r, "compare", "none");
  std::optional<Json> cmp_obj;
  if (compare == "prevday" || compare == "prevweek") {
    // "前 N 天" is the equally long span just before; "上周同期" the same
    // span one week earlier: the same weekdays, whatever its length.
    const int shift = compare == "prevday" ? -days : -7;
    const int cmp_from = shiftDate(from, shift), cmp_to = shiftDate(to, shift);
    Result<Json> cmp_points = rangePoints(c, site_id, cmp_from, cmp_to, granularity, today);
    if (cmp_points) {
      Result<Json> cmp_summary = summaryOf(c, site_id, cmp_from, cmp_to, *cmp_points, days,
                                           isSlotGranularity(granularity) ? nullptr : &*cmp_points);
      if (isSlotGranularity(granularity)) {
        alignSlots(*points, from, *cmp_points, cmp_from, granularity == "hour", today,
                   localMinuteOfDay(c.clock.Now()));
      }
      for (size_t i = 0; i < cmp_points->size() && i < points->size(); ++i) {
        (*cmp_points)[i]["label"] = (*points)[i]["label"];
      }
      Json cmp = Json::object();
      cmp["label"] = compare == "prevweek" ? std::string("上周同期")
                     : days == 1           ? std::string("前一天")
                                           : fmt::format("前 {} 天", days);
      cmp["from"] = cal::DateText(cmp_from);
      cmp["to"] = cal::DateText(cmp_to);
      cmp["points"] = std::move(*cmp_points);
      if (cmp_summary) cmp["summary"] = std::move(*cmp_summary);
      cmp_obj = std::move(cmp);
    }
  }

  Result<Json> summary = summaryOf(c, site_id, from, to, *points, days,
                                   isSlotGranularity(granularity) ? nullptr : &*points);
  if (!summary) return writeErr(w, 500, summary.error().message);
  out["points"] = std::move(*points);
  if (cmp_obj) {
    if (cmp_obj->contains("summary"))
      (*summary)["change"] = changeOf(*summary, (*cmp_obj)["summary"]);
    out["compare"] = std::move(*cmp_obj);
  }
  out["summary"] = std::move(*summary);
  writeJSON(w, out);
}

}  // namespace kestrovan::api
