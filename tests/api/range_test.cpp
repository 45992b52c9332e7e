// GET /api/range on a database filled by a real replay of site_log.h (two
// sites, clock at 2026-03-07 15:00 UTC): spans, granularities, labels,
// comparisons and the summary.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/site_fixture.h"

namespace kestrovan::testing {
namespace {

class RangeTest : public SiteApiTest {};

std::vector<std::string> Labels(const Json& points) {
  std::vector<std::string> out;
  for (const Json& p : points) out.push_back(p["label"]);
  return out;
}

int64_t Sum(const Json& points, const char* key) {
  int64_t n = 0;
  for (const Json& p : points) n += p[key].get<int64_t>();
  return n;
}

Json DayPoint(const std::string& date, int64_t request, int64_t page, int64_t pv, int64_t uv,
              int64_t ip, int64_t spider, int64_t slow, int64_t sent, int64_t recv, double take_sum,
              double take_count) {
  return Json{{"label", date},
              {"date", date},
              {"request", request},
              {"page_request", page},
              {"pv", pv},
              {"uv", uv},
              {"ip", ip},
              {"spider", spider},
              {"slow", slow},
              {"sent_bytes", sent},
              {"recv_bytes", recv},
              {"take_sum", take_sum},
              {"take_count", take_count},
              {"take_avg", take_count > 0 ? take_sum / take_count : 0.0},
              {"qps", take_count > 0 ? static_cast<double>(request) / 86400.0 : 0.0}};
}

TEST_F(RangeTest, DefaultIsThirtyDaysOfDayPointsOverAllSites) {
  const Json got = Ok("/api/range");
  EXPECT_EQ(got["from"], "2026-02-06");
  EXPECT_EQ(got["to"], "2026-03-07");
  EXPECT_EQ(got["granularity"], "day");
  EXPECT_FALSE(got.contains("compare"));
  const Json& points = got["points"];
  ASSERT_EQ(points.size(), 30u);
  for (size_t i = 0; i < points.size(); ++i) {
    if (i == 22 || i == 23 || i == 27 || i == 28 || i == 29) continue;
    ExpectSameJson(points[i], DayPoint(points[i]["date"], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0));
  }
  ExpectSameJson(points[22], DayPoint("2026-02-28", 2, 2, 2, 2, 2, 0, 0, 2000, 400, 0.2, 2));
  ExpectSameJson(points[23], DayPoint("2026-03-01", 1, 1, 1, 1, 1, 0, 0, 800, 200, 0.2, 1));
  ExpectSameJson(points[27], DayPoint("2026-03-05", 1, 1, 1, 1, 1, 0, 0, 1000, 200, 0.1, 1));
  // Both sites: alpha's five requests and beta's one; uv and ip add up per site.
  ExpectSameJson(points[28], DayPoint("2026-03-06", 6, 6, 5, 3, 3, 1, 0, 5850, 1200, 1.21, 6));
  ExpectSameJson(points[29], DayPoint("2026-03-07", 17, 16, 12, 7, 7, 4, 2, 10600, 3600, 5.97, 17));
  ExpectSameJson(got["summary"], Json{{"request", 27},
                                      {"pv", 21},
                                      {"uv", 9},
                                      {"ip", 9},
                                      {"distinct", {{"uv", "exact"}, {"ip", "exact"}}},
                                      {"spider", 5},
                                      {"slow", 2},
                                      {"sent_bytes", 20250},
                                      {"recv_bytes", 5600},
                                      {"take_avg", 7.68 / 27},
                                      {"days", 30}});
  const std::vector<std::string> keys = {"from", "to", "granularity", "points", "summary"};
  std::vector<std::string> got_keys;
  for (auto it = got.begin(); it != got.end(); ++it) got_keys.push_back(it.key());
  EXPECT_EQ(got_keys, keys);
}

TEST_F(RangeTest, OneDayGivesMinutePointsLabelledByTimeOrByDateAndTime) {
  Json got = Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-07");
  EXPECT_EQ(got["granularity"], "minute");
  EXPECT_EQ(Labels(got["points"]),
            (std::vector<std::string>{"10:00", "10:01", "10:05", "11:30", "11:31", "12:00", "12:01",
                                      "12:02", "13:00"}));
  ExpectSameJson(got["points"][0], Json{{"label", "10:00"},  {"date", "2026-03-07"},
                                        {"hour", 10},        {"minute", 0},
                                        {"request", 2},      {"page_request", 1},
                                        {"pv", 1},           {"uv", 1},
                                        {"ip", 1},           {"sent_bytes", 1500},
                                        {"recv_bytes", 400}, {"pc", 2},
                                        {"mobile", 0},       {"get", 2},
                                        {"post", 0},         {"spider", 0},
                                        {"slow", 0},         {"qps", 2.0 / 60},
                                        {"take_avg", 0.055}, {"take_sum", 0.11},
                                        {"take_count", 2.0}});
  EXPECT_EQ(got["points"][2]["post"], 1);
  EXPECT_EQ(got["points"][2]["mobile"], 2);

  got = Ok("/api/range?site_id=1&from=2026-03-06&to=2026-03-06&granularity=auto");
  EXPECT_EQ(Labels(got["points"]),
            (std::vector<std::string>{"03-06 10:00", "03-06 10:02", "03-06 10:05", "03-06 11:31",
                                      "03-06 16:00"}));
  // All sites: the minutes of both, counts added.
  got = Ok("/api/range?from=2026-03-06&to=2026-03-06");
  EXPECT_EQ(got["points"][1]["label"], "03-06 10:02");
  EXPECT_EQ(got["points"][1]["request"], 2);
}

// The range summary counts visitors and addresses of the day, whatever the
// granularity: 1.1.1.1 was active in four minutes but is one address.
TEST_F(RangeTest, SummaryUniquesComeFromTheDayTable) {
  const Json minute = Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-07");
  const Json hour = Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-07&granularity=hour");
  const Json day = Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-07&granularity=day");
  const int64_t unique_ip =
      DbInt("SELECT unique_ip FROM metric_day WHERE site_id=1 AND date=20260307");
  const int64_t unique_uv =
      DbInt("SELECT unique_uv FROM metric_day WHERE site_id=1 AND date=20260307");
  ASSERT_EQ(unique_ip, 5);
  ASSERT_EQ(unique_uv, 5);
  // The sums of per-minute maxima overcount (one address in several minutes).
  EXPECT_EQ(Sum(minute["points"], "ip"), 9);
  EXPECT_EQ(Sum(minute["points"], "uv"), 9);
  for (const Json* r : {&minute, &hour, &day}) {
    EXPECT_EQ((*r)["summary"]["ip"], 5);
    EXPECT_EQ((*r)["summary"]["uv"], 5);
    EXPECT_EQ((*r)["summary"]["pv"], 10);
    EXPECT_EQ((*r)["summary"]["request"], 15);
    EXPECT_EQ((*r)["summary"]["days"], 1);
  }
  // Several days: each visitor once over the span and the sites (alpha's
  // 1.1.1.1, 2.2.2.2, 3.3.3.3, 7.7.7.7 and the crawler's page view, beta's
  // 8.8.8.8 and 9.9.9.9), not the sum of the day figures.
  const Json two = Ok("/api/range?from=2026-03-06&to=2026-03-07");
  EXPECT_EQ(two["granularity"], "hour");
  EXPECT_EQ(two["summary"]["ip"], 7);
  EXPECT_LT(two["summary"]["ip"],
            DbInt("SELECT SUM(unique_ip) FROM metric_day WHERE date IN (20260306, 20260307)"));
  EXPECT_EQ(two["summary"]["uv"], 7);
  EXPECT_EQ(two["summary"]["distinct"], (Json{{"uv", "exact"}, {"ip", "exact"}}));
  EXPECT_EQ(two["summary"]["pv"], 17);
}

TEST_F(RangeTest, GranularityFollowsTheSpan) {
  struct Case {
    std::string query;
    std::string granularity;
    size_t points;
  } cases[] = {
      {"from=2026-03-07&to=2026-03-07", "minute", 10},  // alpha 9 minutes, beta 09:00
      {"from=2026-03-06&to=2026-03-07", "hour", 8},
      {"from=2026-03-06&to=2026-03-07&granularity=minute", "hour", 8},
      {"from=2026-03-05&to=2026-03-07", "hour", 9},
      {"from=2026-03-04&to=2026-03-07", "day", 4},
      {"from=2026-03-07&to=2026-03-06", "hour", 8},  // swapped
      {"from=2026-03-07&to=2026-03-07&granularity=day", "day", 1},
      {"from=2026-03-07&to=2026-03-07&granularity=hour", "hour", 5},
      {"from=2026-03-01&to=2026-03-07&granularity=foo", "foo", 7},
      {"from=2026-3-1&to=2026-03-07", "day", 30},  // unreadable from: to - 29
      {"to=2026-03-06", "day", 30},
  };
  for (const Case& c : cases) {
    const Json got = Ok("/api/range?" + c.query);
    EXPECT_EQ(got["granularity"], c.granularity) << c.query;
    EXPECT_EQ(got["points"].size(), c.points) << c.query;
  }
  const Json two = Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-06");
  EXPECT_EQ(two["from"], "2026-03-06");
  EXPECT_EQ(two["to"], "2026-03-07");
  EXPECT_EQ(Labels(two["points"]),
            (std::vector<std::string>{"03-06 10:00", "03-06 11:00", "03-06 16:00", "03-07 10:00",
                                      "03-07 11:00", "03-07 12:00", "03-07 13:00"}));
  EXPECT_EQ(two["points"][3]["request"], 5);
  EXPECT_EQ(two["points"][3]["minute"], 0);
  EXPECT_DOUBLE_EQ(two["points"][3]["qps"].get<double>(), 5.0 / 3600);
  EXPECT_EQ(two["summary"]["days"], 2);
}

// A span longer than 366 days keeps its newest days: it still ends at `to`.
TEST_F(RangeTest, LongSpanKeepsTheNewestDays) {
  const Json got = Ok("/api/range?from=2025-02-01&to=2026-03-07");
  EXPECT_EQ(got["from"], "2025-03-07");
  EXPECT_EQ(got["to"], "2026-03-07");
  EXPECT_EQ(got["summary"]["days"], 366);
  ASSERT_EQ(got["points"].size(), 366u);
  EXPECT_EQ(got["points"][0]["date"], "2025-03-07");
  EXPECT_EQ(got["points"][365]["date"], "2026-03-07");
  EXPECT_EQ(got["points"][365]["request"], 17);
  EXPECT_EQ(got["summary"]["request"], 27);
}

TEST_F(RangeTest, PrevweekIsOneWeekEarlierWhateverTheSpan) {
  // Seven days: the seven days ending on 28 February, not 49 days earlier.
  Json got = Ok("/api/range?site_id=1&from=2026-03-01&to=2026-03-07&compare=prevweek");
  ASSERT_TRUE(got.contains("compare"));
  const Json& cmp = got["compare"];
  EXPECT_EQ(cmp["label"], "上周同期");
  EXPECT_EQ(cmp["from"], "2026-02-22");
  EXPECT_EQ(cmp["to"], "2026-02-28");
  ASSERT_EQ(cmp["points"].size(), 7u);
  // Labels come from the main points; dates stay the comparison's own.
  EXPECT_EQ(Labels(cmp["points"]), Labels(got["points"]));
  EXPECT_EQ(cmp["points"][6]["date"], "2026-02-28");
  EXPECT_EQ(cmp["points"][6]["label"], "2026-03-07");
  EXPECT_EQ(cmp["points"][6]["request"], 2);
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "granularity", "points", "compare",
                                            "summary"}));

  // Thirty days (the default view): one week back as well.
  got = Ok("/api/range?compare=prevweek");
  EXPECT_EQ(got["compare"]["from"], "2026-01-30");
  EXPECT_EQ(got["compare"]["to"], "2026-02-28");
  EXPECT_EQ(got["compare"]["points"][29]["request"], 2);

  // One day: the same weekday a week before.
  got = Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-07&compare=prevweek");
  EXPECT_EQ(got["compare"]["from"], "2026-02-28");
  EXPECT_EQ(got["compare"]["to"], "2026-02-28");
}

TEST_F(RangeTest, PrevdayIsTheEquallyLongSpanJustBefore) {
  // The label names the span it compares with.
  Json got = Ok("/api/range?site_id=1&from=2026-03-01&to=2026-03-07&compare=prevday");
  EXPECT_EQ(got["compare"]["label"], "前 7 天");
  EXPECT_EQ(got["compare"]["from"], "2026-02-22");
  EXPECT_EQ(got["compare"]["to"], "2026-02-28");
  // Its summary, and each figure's change in percent: 2026-02-22..28 has
  // alpha's two page views of 02-28 (two addresses), the week after 12 page
  // views of 5 addresses... as the day table and the sets hold them.
  const Json& cs = got["compare"]["summary"];
  EXPECT_EQ(cs["pv"], 2);
  EXPECT_EQ(cs["ip"], 2);
  const Json& change = got["summary"]["change"];
  const double pv = got["summary"]["pv"].get<double>(), ip = got["summary"]["ip"].get<double>();
  EXPECT_DOUBLE_EQ(change["pv"].get<double>(), std::round((pv - 2) / 2 * 1000) / 10);
  EXPECT_DOUBLE_EQ(change["ip"].get<double>(), std::round((ip - 2) / 2 * 1000) / 10);
  EXPECT_TRUE(change["slow"].is_null());  // nothing to compare with
  EXPECT_EQ(
      Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-07&compare=prevday")["compare"]["label"],
      "前一天");
  got = Ok("/api/range?site_id=1&from=2026-03-06&to=2026-03-07&compare=prevday");
  EXPECT_EQ(got["compare"]["from"], "2026-03-04");
  EXPECT_EQ(got["compare"]["to"], "2026-03-05");
  for (const char* other : {"none", "nextday", "", "PREVDAY"}) {
    EXPECT_FALSE(Ok(std::string("/api/range?compare=") + other).contains("compare")) << other;
  }
}

// Both series get the same minute slots: a minute stored on only one of the
// two days becomes a zero point in the other, so each comparison point lies
// under the main point of the same time of day. Minutes of today after the
// clock (15:00) are not added.
TEST_F(RangeTest, ComparisonMinutesAlignByTimeOfDay) {
  const Json got = Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-07&compare=prevday");
  const Json& main = got["points"];
  const Json& cmp = got["compare"]["points"];
  EXPECT_EQ(got["compare"]["from"], "2026-03-06");
  const std::vector<std::string> slots = {"10:00", "10:01", "10:02", "10:05", "11:30",
                                          "11:31", "12:00", "12:01", "12:02", "13:00"};
  EXPECT_EQ(Labels(main), slots);
  EXPECT_EQ(Labels(cmp), slots);
  ASSERT_EQ(main.size(), cmp.size());
  for (size_t i = 0; i < main.size(); ++i) {
    EXPECT_EQ(main[i]["hour"], cmp[i]["hour"]) << i;
    EXPECT_EQ(main[i]["minute"], cmp[i]["minute"]) << i;
    EXPECT_EQ(main[i]["date"], "2026-03-07");
    EXPECT_EQ(cmp[i]["date"], "2026-03-06");
  }
  const std::vector<int64_t> main_requests = {2, 1, 0, 2, 3, 1, 2, 1, 1, 2};
  const std::vector<int64_t> cmp_requests = {1, 0, 1, 1, 0, 1, 0, 0, 0, 0};
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(main[i]["request"], main_requests[i]) << slots[i];
    EXPECT_EQ(cmp[i]["request"], cmp_requests[i]) << slots[i];
  }
  // A filled slot is a whole point of zeros.
  ExpectSameJson(main[2], Json{{"label", "10:02"}, {"date", "2026-03-07"},
                               {"hour", 10},       {"minute", 2},
                               {"request", 0},     {"page_request", 0},
                               {"pv", 0},          {"uv", 0},
                               {"ip", 0},          {"sent_bytes", 0},
                               {"recv_bytes", 0},  {"pc", 0},
                               {"mobile", 0},      {"get", 0},
                               {"post", 0},        {"spider", 0},
                               {"slow", 0},        {"qps", 0.0},
                               {"take_avg", 0.0},  {"take_sum", 0.0},
                               {"take_count", 0.0}});
  // The filled zeros change no figure of the summary.
  EXPECT_EQ(got["summary"]["request"], 15);

  // A past day is compared whole (16:00 of the day before is kept).
  const Json past =
      Ok("/api/range?site_id=1&from=2026-03-07&to=2026-03-07&compare=prevday&"
         "granularity=hour");
  EXPECT_EQ(Labels(past["points"]),
            (std::vector<std::string>{"03-07 10:00", "03-07 11:00", "03-07 12:00", "03-07 13:00"}));
  const Json yesterday = Ok("/api/range?site_id=1&from=2026-03-06&to=2026-03-06&compare=prevday");
  EXPECT_EQ(yesterday["compare"]["from"], "2026-03-05");
  EXPECT_EQ(Labels(yesterday["compare"]["points"]),
            (std::vector<std::string>{"03-06 10:00", "03-06 10:02", "03-06 10:05", "03-06 11:31",
                                      "03-06 16:00"}));
  EXPECT_EQ(yesterday["compare"]["points"][0]["request"], 1);  // 5 March 10:00
  EXPECT_EQ(yesterday["compare"]["points"][0]["date"], "2026-03-05");
}

TEST_F(RangeTest, HourComparisonAlignsDayAndHour) {
  const Json got = Ok("/api/range?site_id=1&from=2026-03-06&to=2026-03-07&compare=prevday");
  const Json& main = got["points"];
  const Json& cmp = got["compare"]["points"];
  EXPECT_EQ(got["compare"]["from"], "2026-03-04");
  ASSERT_EQ(main.size(), cmp.size());
  EXPECT_EQ(Labels(main), Labels(cmp));
  // 5 March 10:00 (the second day of the comparison) lies under 7 March 10:00.
  for (size_t i = 0; i < cmp.size(); ++i) {
    if (cmp[i]["request"].get<int64_t>() > 0) {
      EXPECT_EQ(cmp[i]["date"], "2026-03-05");
      EXPECT_EQ(cmp[i]["label"], "03-07 10:00");
      EXPECT_EQ(main[i]["request"], 5);
    }
  }
  EXPECT_EQ(Sum(cmp, "request"), 1);
}

// A day with minute rows but no day row shows its request count and response
// times from the minute table, every other count 0.
TEST_F(RangeTest, DayWithoutADayRowFallsBackToTheMinuteTable) {
  Exec("DELETE FROM metric_day WHERE date=20260305");
  const Json got = Ok("/api/range?site_id=1&from=2026-03-04&to=2026-03-07");
  ExpectSameJson(got["points"][1], DayPoint("2026-03-05", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0.1, 1));
}

TEST_F(RangeTest, UnknownSiteAndNegativeSiteID) {
  const Json none = Ok("/api/range?site_id=999&from=2026-03-07&to=2026-03-07");
  EXPECT_EQ(none["points"], Json::array());
  EXPECT_EQ(none["summary"]["request"], 0);
  EXPECT_EQ(none["summary"]["uv"], 0);
  const Json all = Ok("/api/range?site_id=-4&from=2026-03-07&to=2026-03-07&granularity=day");
  EXPECT_EQ(all["points"][0]["request"], 17);
  EXPECT_EQ(Ok("/api/range?site_id=abc&granularity=day&from=2026-03-07&to=2026-03-07")["points"][0]
                                                                                      ["request"],
            17);
}

}  // namespace
}  // namespace kestrovan::testing
