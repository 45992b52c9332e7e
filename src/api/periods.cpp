// The period tables of the list views: GET /api/periods (all sites) and
// GET /api/site/{id}/periods (one site). One row per day of a span, or one
// row per hour when the period is a single day, plus a total row.
#include "api/periods.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>

#include "api/context.h"
#include "api/handlers.h"
#include "api/queries.h"
#include "api/query.h"
#include "api/range.h"
#include "api/reply.h"
#include "api/router.h"
#include "base/calendar.h"
#include "store/distinct.h"

namespace kestrovan::api {
namespace {

// One table row's twelve figures, all zero by default, so a day or hour without stored rows still
// gets a row of zeros. Every field needs an entry in kFigures to reach the reply or the total.
struct Figures {
  int64_t request = 0, page_request = 0, pv = 0, uv = 0, ip = 0, bytes = 0;
  int64_t pc = 0, mobile = 0, get = 0, post = 0, slow = 0, spider = 0;
};

// The twelve figures of a row, in reply order.
constexpr std::pair<const char*, int64_t Figures::*> kFigures[] = {
    {"request", &Figures::request}, {"page_request", &Figures::page_request},
    {"pv", &Figures::pv},           {"uv", &Figures::uv},
    {"ip", &Figures::ip},           {"bytes", &Figures::bytes},
    {"pc", &Figures::pc},           {"mobile", &Figures::mobile},
    {"get", &Figures::get},         {"post", &Figures::post},
    {"slow", &Figures::slow},       {"spider", &Figures::spider},
};

// `head` followed by the figures in reply order.
Json rowObject(Json head, Figures f) {
  // Writes each figure under its key through the member pointers of kFigures, after the keys the
  // caller already put in `head` (label, date or hour).
  for (const auto& [key, field] : kFigures) head[key] = f.*field;
  return head;
}

// Every date of the period is entered first, so days without data still give a row. The reads take
// only the first date and run on from it, so rows after period.back() come back and are dropped by
// the find. `day_count` is what the reply reports as days, which can exceed the rows (366 asked,
// 365 rows).
Result<Json> dayMode(Context& c, int64_t site_id, const std::vector<int>& period, int day_count) {
  const int first = period.front();
  std::map<int, Figures> rows;
  for (int d : period) rows[d] = Figures{};

  // Only this read fails the whole table; the device and method reads below are allowed to fail.
  Result<Json> p = PeriodDays(c.db, site_id, first);
  if (!p) return Fail(p.error());
  for (const Json& row : *p) {
    auto it = rows.find(static_cast<int>(num(row["date"])));
    if (it == rows.end()) continue;  // after the period: read, not used
    Figures& f = it->second;
    f.request = num(row["request"]);
    f.page_request = num(row["page_request"]);
    f.pv = num(row["pv"]);
    f.uv = num(row["uv"]);
    f.ip = num(row["ip"]);
    // bytes is sent plus received (sb, rb).
    f.bytes = num(row["sb"]) + num(row["rb"]);
    f.slow = num(row["slow"]);
    f.spider = num(row["spider"]);
  }

  // Device and method figures are extras: without them the table still stands.
  Result<Json> o = PeriodDayDevices(c.db, site_id, first);
  // On failure pc, mobile, get and post simply stay 0.
  if (o) {
    for (const Json& row : *o) {
      auto it = rows.find(static_cast<int>(num(row["date"])));
      if (it == rows.end()) continue;
      it->second.pc = num(row["pc"]);
      it->second.mobile = num(row["mobile"]);
      it->second.get = num(row["mget"]);
      it->second.post = num(row["mpost"]);
    }
  }
  // Days stored without per-minute method counts still have the method table.
  Result<Json> q = PeriodDayMethods(c.db, site_id, first);
  // The method table fills get or post only where the minute table left 0. For example, mget 0 and
  // a GET row of 120 gives get 120, while mget 90 keeps 90.
  if (q) {
    for (const Json& row : *q) {
      auto it = rows.find(static_cast<int>(num(row["date"])));
      if (it == rows.end() || !row["val"].is_string()) continue;
      const std::string& val = row["val"].get_ref<const std::string&>();
      if (val == "GET" && it->second.get == 0) it->second.get = num(row["count"]);
      if (val == "POST" && it->second.post == 0) it->second.post = num(row["count"]);
    }
  }

  // All sites' day: a visitor of two sites is one visitor of the day.
  store::SpanDistinctFigures span;
  {
    auto lease = c.db.Acquire();
    if (!lease) return Fail(lease.error());
    // For all sites the day rows sum each site's distinct counts, so a visitor of two sites counts
    // twice. DailyDistinct replaces uv and ip per day; for one site the day row's values stand.
    if (site_id <= 0) {
      KV_ASSIGN(daily, store::DailyDistinct(**lease, 0, period.front(), period.back()));
      for (const auto& [date, f] : daily) {
        auto it = rows.find(date);
        if (it == rows.end()) continue;
        it->second.uv = f.uv.value;
        it->second.ip = f.ip.value;
      }
    }
    KV_ASSIGN(whole, store::SpanDistinct(**lease, site_id, period.front(), period.back()));
    // Copied out so the counts outlive the block that holds the lease.
    span = whole;
  }

  Json out_rows = Json::array();
  Figures total;
  // This also sums uv and ip over the days; those two are overwritten below, because a visitor
  // seen on three days would sum to 3 but is 1 in the period.
  for (int d : period) {
    Json head = Json::object();
    head["label"] = cal::DateText(d);
    head["date"] = cal::DateText(d);
    // Always present, since every date was entered above.
    const Figures& f = rows[d];
    for (const auto& [key, field] : kFigures) total.*field += f.*field;
    out_rows.push_back(rowObject(std::move(head), f));
  }
  Json reply = Json::object();
  reply["mode"] = "day";
  reply["days"] = day_count;
  // For example, a seven-day period gives "first ~ last（7 天）", counted from the rows, not from
  // day_count.
  reply["range"] = fmt::format("{} ~ {}（{} 天）", cal::DateText(period.front()),
                               cal::DateText(period.back()), period.size());
  reply["rows"] = std::move(out_rows);
  // The total's visitors and addresses: each counted once in the period.
  total.uv = span.uv.value;
  total.ip = span.ip.value;
  Json total_head = Json::object();
  total_head["label"] = "合计";
  reply["total"] = rowObject(std::move(total_head), total);
  Json how = Json::object();
  // DistinctKey names how SpanDistinct got each count; it is added under total.distinct in the day
  // mode only.
  how["uv"] = store::DistinctKey(span.uv.how);
  how["ip"] = store::DistinctKey(span.ip.how);
  reply["total"]["distinct"] = std::move(how);
  return reply;
}

// Always 24 rows; reported hours outside 0..23 are skipped.
Result<Json> hourMode(Context& c, int64_t site_id, int day) {
  Result<Json> h = PeriodHours(c.db, site_id, day);
  if (!h) return Fail(h.error());
  std::array<Figures, 24> hours{};
  for (const Json& row : *h) {
    const int64_t hour = num(row["hour"]);
    if (hour < 0 || hour > 23) continue;
    Figures& f = hours[static_cast<size_t>(hour)];
    f.request = num(row["request"]);
    f.page_request = num(row["page_request"]);
    // The hour reads carry no separate pv, so page requests stand in for it.
    f.pv = f.page_request;
    f.uv = num(row["uv"]);
    f.ip = num(row["ip"]);
    f.bytes = num(row["sent_bytes"]) + num(row["recv_bytes"]);
    f.pc = num(row["pc"]);
    f.mobile = num(row["mobile"]);
    f.get = num(row["mget"]);
    f.post = num(row["mpost"]);
    f.slow = num(row["slow"]);
    f.spider = num(row["spider"]);
  }

  // The total is not summed from the hours. Counts and distinct figures come from the day table,
  // and devices and methods from the minute table. Either read failing fails the table; an empty
  // result gives an empty object, whose missing keys reach num as null values.
  Result<Json> d = PeriodDayTotal(c.db, site_id, day);
  if (!d) return Fail(d.error());
  Result<Json> m = PeriodMinuteTotal(c.db, site_id, day);
  if (!m) return Fail(m.error());
  const Json dr = d->empty() ? Json::object() : (*d)[0];
  const Json mr = m->empty() ? Json::object() : (*m)[0];
  const auto cell = [](const Json& row, const char* k) { return num(row.value(k, Json())); };
  Figures total;
  total.request = cell(dr, "request");
  total.page_request = cell(dr, "page_request");
  total.pv = cell(dr, "pv");
  total.spider = cell(dr, "spider_request");
  total.slow = cell(dr, "slow_count");
  total.bytes = cell(dr, "sent_bytes") + cell(dr, "recv_bytes");
  total.ip = cell(dr, "unique_ip");
  total.uv = cell(dr, "unique_uv");
  total.pc = cell(mr, "pc");
  total.mobile = cell(mr, "mobile");
  total.get = cell(mr, "method_get");
  total.post = cell(mr, "method_post");

  {
    // An hour's visitors are those of the hour, not its busiest minute's;
    // the day's, counted once across the sites.
    auto lease = c.db.Acquire();
    if (!lease) return Fail(lease.error());
    // Replaces the per-hour uv and ip read from PeriodHours with the counts of the whole hour.
    KV_ASSIGN(hd, store::HourDistinct(**lease, site_id, day, day));
    for (const store::HourDistinctRow& r : hd) {
      if (r.hour < 0 || r.hour > 23) continue;
      hours[static_cast<size_t>(r.hour)].uv = r.uv;
      hours[static_cast<size_t>(r.hour)].ip = r.ip;
    }
    // Only for all sites are the total's uv and ip replaced, so a visitor of two sites counts
    // once. For one site the day table's unique_uv and unique_ip stand.
    if (site_id <= 0) {
      KV_ASSIGN(whole, store::SpanDistinct(**lease, 0, day, day));
      total.uv = whole.uv.value;
      total.ip = whole.ip.value;
    }
  }

  Json rows = Json::array();
  for (int hour = 0; hour < 24; ++hour) {
    Json head = Json::object();
    // Hour 7 gives "07:00".
    head["label"] = fmt::format("{:02d}:00", hour);
    head["hour"] = hour;
    rows.push_back(rowObject(std::move(head), hours[static_cast<size_t>(hour)]));
  }
  Json reply = Json::object();
  reply["mode"] = "hour";
  reply["days"] = 1;
  reply["date"] = cal::DateText(day);
  reply["range"] = cal::DateText(day) + "（按小时）";
  reply["rows"] = std::move(rows);
  Json total_head = Json::object();
  total_head["label"] = "合计";
  reply["total"] = rowObject(std::move(total_head), total);
  return reply;
}

}  // namespace

// A from/to pair wins when both parse to positive dates, and a range of one day is shown by hour.
// Otherwise `days` picks the span, and `date` is used only when that span is one day.
Result<Json> buildPeriods(Context& c, int64_t site_id, int64_t days, std::string_view date,
                          std::string_view from, std::string_view to) {
  const int today = c.clock.Today();
  const int a = parseDateStr(from), b = parseDateStr(to);
  if (a > 0 && b > 0) {
    const std::vector<int> period = dayRange(a, b);
    if (period.size() == 1) return hourMode(c, site_id, period.front());
    return dayMode(c, site_id, period, static_cast<int>(period.size()));
  }
  // For example, days 0 becomes 1 (hour mode) and days 400 becomes kMaxSpanDays.
  const int count = static_cast<int>(std::clamp<int64_t>(days, 1, kMaxSpanDays));
  if (count == 1) {
    int day = parseDate(date, today);
    if (day <= 0) day = today;
    return hourMode(c, site_id, day);
  }
  // Rows are capped at 365 while `count` is still reported as days.
  const int n = std::min(count, 365);
  std::vector<int> period;
  period.reserve(static_cast<size_t>(n));
  // Oldest first: with n 3 the dates are today shifted by -2, -1 and 0.
  for (int k = n - 1; k >= 0; --k) period.push_back(shiftDate(today, -k));
  return dayMode(c, site_id, period, count);
}

// Site id 0 asks for all sites; the default span is 30 days.
void hPeriodsAll(Context& c, const Request& r, Response& w) {
  Result<Json> reply = buildPeriods(c, 0, qInt(r, "days", 30), qStr(r, "date", ""),
                                    qStr(r, "from", ""), qStr(r, "to", ""));
  if (!reply) return writeErr(w, 500, reply.error().message);
  writeJSON(w, *reply);
}

void hPeriods(Context& c, const Request& r, Response& w) {
  const SiteIDParam id = pathSiteID(r);
  if (!id.ok) return writeErr(w, 400, "站点参数错误");
  // Loaded before the table and not checked for failure; its name and alias are added to the reply
  // next to the site id.
  const SiteLabel label = LoadSiteLabel(c.db, id.id);
  Result<Json> reply = buildPeriods(c, id.id, qInt(r, "days", 30), qStr(r, "date", ""),
                                    qStr(r, "from", ""), qStr(r, "to", ""));
  if (!reply) return writeErr(w, 500, reply.error().message);
  Json out = std::move(*reply);
  out["site_id"] = id.id;
  out["site_name"] = label.name;
  out["alias"] = label.alias;
  writeJSON(w, out);
}

}  // namespace kestrovan::api
