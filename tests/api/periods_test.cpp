// The period tables (GET /api/periods, GET /api/site/{id}/periods) on the
// replayed log of site_log.h, and the day and hour arithmetic of the range
// series and the tables across both clock changes of a zone that has them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/site_fixture.h"

namespace kestrovan::testing {
namespace {

class PeriodsTest : public SiteApiTest {};

Json Row(Json head, std::vector<int64_t> f) {
  static const char* const kKeys[] = {"request", "page_request", "pv",  "uv",   "ip",   "bytes",
                                      "pc",      "mobile",       "get", "post", "slow", "spider"};
  for (size_t i = 0; i < 12; ++i) head[kKeys[i]] = f[i];
  return head;
}
Json DayRow(const std::string& date, std::vector<int64_t> f) {
  return Row(Json{{"label", date}, {"date", date}}, std::move(f));
}
Json HourRow(int hour, std::vector<int64_t> f) {
  return Row(Json{{"label", fmt::format("{:02d}:00", hour)}, {"hour", hour}}, std::move(f));
}
Json Total(std::vector<int64_t> f) { return Row(Json{{"label", "合计"}}, std::move(f)); }
// The total of several days: its visitors and addresses are counted once in
// the span, exactly.
Json SpanTotal(std::vector<int64_t> f) {
  Json t = Total(std::move(f));
  t["distinct"] = Json{{"uv", "exact"}, {"ip", "exact"}};
  return t;
}
const std::vector<int64_t> kZero(12, 0);

//                     request page pv uv ip bytes  pc mobile get post slow spider
const std::vector<int64_t> kAll0228 = {2, 2, 2, 2, 2, 2400, 2, 0, 2, 0, 0, 0};
const std::vector<int64_t> kAll0301 = {1, 1, 1, 1, 1, 1000, 1, 0, 1, 0, 0, 0};
const std::vector<int64_t> kAll0305 = {1, 1, 1, 1, 1, 1200, 0, 1, 1, 0, 0, 0};
const std::vector<int64_t> kAll0306 = {6, 6, 5, 3, 3, 7050, 5, 1, 6, 0, 0, 1};
const std::vector<int64_t> kAll0307 = {17, 16, 12, 7, 7, 14200, 14, 3, 16, 1, 2, 4};

TEST_F(PeriodsTest, DefaultIsThirtyDayRowsOverAllSites) {
  const Json got = Ok("/api/periods");
  Json rows = Json::array();
  for (int i = 29; i >= 0; --i) {
    const int d = cal::AddDays(kDay, -i);
    const std::string text = cal::DateText(d);
    const std::vector<int64_t>* f = d == 20260228   ? &kAll0228
                                    : d == 20260301 ? &kAll0301
                                    : d == 20260305 ? &kAll0305
                                    : d == 20260306 ? &kAll0306
                                    : d == 20260307 ? &kAll0307
                                                    : &kZero;
    rows.push_back(DayRow(text, *f));
  }
  ExpectSameJson(got, Json{{"mode", "day"},
                           {"days", 30},
                           {"range", "2026-02-06 ~ 2026-03-07（30 天）"},
                           {"rows", rows},
                           {"total", SpanTotal({27, 26, 21, 9, 9, 25850, 22, 5, 26, 1, 2, 5})}});
  // Only `from` (no `to`), or unreadable dates: the same default table.
  for (const char* q : {"?from=2026-03-01", "?from=2026-03-01&to=2026-3-7", "?to=2026-03-07"}) {
    ExpectSameJson(Ok(std::string("/api/periods") + q), got);
  }
}

TEST_F(PeriodsTest, OneDayGivesTwentyFourHourRowsAndDayTotals) {
  Json rows = Json::array();
  for (int h = 0; h < 24; ++h) {
    //                  request page pv uv ip bytes pc mobile get post slow spider
    std::vector<int64_t> f = h == 10   ? std::vector<int64_t>{5, 4, 4, 2, 2, 4550, 3, 2, 4, 1, 2, 0}
                             : h == 11 ? std::vector<int64_t>{4, 4, 4, 1, 1, 1050, 4, 0, 4, 0, 0, 4}
                             : h == 12 ? std::vector<int64_t>{4, 4, 4, 1, 1, 1800, 4, 0, 4, 0, 0, 0}
                             : h == 13 ? std::vector<int64_t>{2, 2, 2, 2, 2, 2400, 2, 0, 2, 0, 0, 0}
                                       : kZero;
    rows.push_back(HourRow(h, f));
  }
  // An hour's addresses are those of the hour (1.1.1.1 and 2.2.2.2 at 10:xx),
  // not its busiest minute's. The total comes from the day: five distinct
  // addresses, ten page views of people, not sums over hours.
  const Json want = {
      {"mode", "hour"},       {"days", 1},
      {"date", "2026-03-07"}, {"range", "2026-03-07（按小时）"},
      {"rows", rows},         {"total", Total({15, 14, 10, 5, 5, 9800, 13, 2, 14, 1, 2, 4})},
      {"site_id", 1},         {"site_name", "alpha"},
      {"alias", ""}};
  for (const char* q : {"?from=2026-03-07&to=2026-03-07", "?days=1", "?days=1&date=2026-03-07",
                        "?days=1&date=garbage", "?days=0", "?days=-5"}) {
    ExpectSameJson(Ok(std::string("/api/site/1/periods") + q), want);
  }
  const Json past = Ok("/api/periods?days=1&date=2026-03-06");
  EXPECT_EQ(past["date"], "2026-03-06");
  EXPECT_EQ(past["rows"][10]["request"], 4);  // alpha 3 and beta 1
  EXPECT_EQ(past["rows"][16]["request"], 1);
  ExpectSameJson(past["total"], Total(kAll0306));
}

TEST_F(PeriodsTest, CustomSpansAreOrderedAndClamped) {
  Json got = Ok("/api/periods?from=2026-03-07&to=2026-03-06");
  ExpectSameJson(
      got,
      Json{{"mode", "day"},
           {"days", 2},
           {"range", "2026-03-06 ~ 2026-03-07（2 天）"},
           {"rows", Json::array({DayRow("2026-03-06", kAll0306), DayRow("2026-03-07", kAll0307)})},
           {"total", SpanTotal({23, 22, 17, 7, 7, 21250, 19, 4, 22, 1, 2, 5})}});
  // 400 days: the newest 366 are kept, so the table still ends at `to`.
  got = Ok("/api/periods?from=2025-02-01&to=2026-03-07");
  EXPECT_EQ(got["days"], 366);
  EXPECT_EQ(got["rows"].size(), 366u);
  EXPECT_EQ(got["range"], "2025-03-07 ~ 2026-03-07（366 天）");
  EXPECT_EQ(got["rows"][365]["request"], 17);
  // `days` above the limit: 366 reported, 365 rows.
  got = Ok("/api/periods?days=400");
  EXPECT_EQ(got["days"], 366);
  EXPECT_EQ(got["rows"].size(), 365u);
  EXPECT_EQ(got["range"], "2025-03-08 ~ 2026-03-07（365 天）");
  EXPECT_EQ(got["total"]["request"], 27);
  got = Ok("/api/periods?days=7");
  EXPECT_EQ(got["range"], "2026-03-01 ~ 2026-03-07（7 天）");
}

TEST_F(PeriodsTest, MethodTableStandsInForMissingMinuteMethodCounts) {
  // Minute rows without method counts (as stored by older versions).
  Exec("UPDATE metric_minute SET method_get=0, method_post=0 WHERE date=20260307");
  // On 5 March the method is only stored in lower case: not taken.
  Exec(
      "UPDATE metric_minute SET method_get=0 WHERE date=20260305;"
      "DELETE FROM dim_method WHERE date=20260305;"
      "INSERT INTO dict_method(val) VALUES('get');"
      "INSERT INTO dim_method(date, site_id, method_id, count) "
      "SELECT 20260305, 1, id, 9 FROM dict_method WHERE val='get'");
  const Json got = Ok("/api/periods?from=2026-03-05&to=2026-03-07");
  EXPECT_EQ(got["rows"][0]["get"], 0);
  EXPECT_EQ(got["rows"][2]["get"], 16);  // GET of both sites
  EXPECT_EQ(got["rows"][2]["post"], 1);
  EXPECT_EQ(got["rows"][1]["get"], 6);  // untouched day: from the minutes
  EXPECT_EQ(got["total"]["get"], 22);
  const Json one = Ok("/api/site/2/periods?from=2026-03-05&to=2026-03-07");
  EXPECT_EQ(one["rows"][2]["get"], 2);
  EXPECT_EQ(one["rows"][2]["post"], 0);
}

TEST_F(PeriodsTest, SiteTableNamesItsSite) {
  Exec("UPDATE site SET alias='Beta 站' WHERE id=2");
  Json got = Ok("/api/site/2/periods?from=2026-03-06&to=2026-03-07");
  EXPECT_EQ(got["site_id"], 2);
  EXPECT_EQ(got["site_name"], "beta");
  EXPECT_EQ(got["alias"], "Beta 站");
  EXPECT_EQ(got["rows"][0]["request"], 1);
  EXPECT_EQ(got["rows"][1]["request"], 2);
  // A site that does not exist: zeros and empty names.
  got = Ok("/api/site/999/periods?from=2026-03-06&to=2026-03-07");
  EXPECT_EQ(got["site_name"], "");
  EXPECT_EQ(got["alias"], "");
  ExpectSameJson(got["total"], SpanTotal(kZero));
  // Zero or less means all sites.
  got = Ok("/api/site/0/periods?from=2026-03-06&to=2026-03-07");
  EXPECT_EQ(got["total"]["request"], 23);
  Reply bad = Get("/api/site/abc/periods");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json, (Json{{"error", "站点参数错误"}}));
}

// A zone with clock changes: Berlin, with the clock at 2026-10-26 00:30 CET
// (still 25 October in UTC). Days and hours are the local ones.
class BerlinTest : public ApiTest {
 protected:
  BerlinTest() : zone_("Europe/Berlin") {}
  void SetUp() override {
    clock_.store(DayTime(20261025, 23, 30));
    const std::string file = dir_.File("berlin.log");
    WriteFile(file, api::testlog::BerlinLog());
    auto r = RunKestrovan({"replay", "-db", db_, "-site", "berlin", file}, {"TZ=Europe/Berlin"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(Login());
  }
  Json Ok(const std::string& path) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.json;
  }
  ZoneScope zone_;
};

std::vector<int64_t> Requests(const Json& rows) {
  std::vector<int64_t> out;
  for (const Json& r : rows) out.push_back(r["request"]);
  return out;
}
std::vector<std::string> Labels(const Json& points) {
  std::vector<std::string> out;
  for (const Json& p : points) out.push_back(p["label"]);
  return out;
}

TEST_F(BerlinTest, TodayIsTheLocalDay) {
  EXPECT_EQ(Ok("/api/site/1/summary")["date"], "2026-10-26");
  EXPECT_EQ(Ok("/api/range")["to"], "2026-10-26");
  EXPECT_EQ(Ok("/api/periods?days=1")["date"], "2026-10-26");
}

TEST_F(BerlinTest, SpringForwardDayHasNoSecondHour) {
  const Json day = Ok("/api/site/1/periods?from=2026-03-29&to=2026-03-29");
  ASSERT_EQ(day["rows"].size(), 24u);
  std::vector<int64_t> want(24, 0);
  want[0] = want[1] = want[3] = 1;
  EXPECT_EQ(Requests(day["rows"]), want);
  EXPECT_EQ(day["total"]["request"], 3);
  EXPECT_EQ(day["range"], "2026-03-29（按小时）");

  const Json days = Ok("/api/periods?from=2026-03-28&to=2026-03-30");
  EXPECT_EQ(Requests(days["rows"]), (std::vector<int64_t>{1, 3, 1}));
  EXPECT_EQ(days["range"], "2026-03-28 ~ 2026-03-30（3 天）");

  const Json hours = Ok("/api/range?from=2026-03-28&to=2026-03-30&granularity=hour");
  EXPECT_EQ(Labels(hours["points"]),
            (std::vector<std::string>{"03-28 23:00", "03-29 00:00", "03-29 01:00", "03-29 03:00",
                                      "03-30 00:00"}));
  const Json daily = Ok("/api/range?from=2026-03-28&to=2026-03-30&granularity=day");
  EXPECT_EQ(Requests(daily["points"]), (std::vector<int64_t>{1, 3, 1}));
}

TEST_F(BerlinTest, FallBackDayCountsTheRepeatedHourOnce) {
  const Json day = Ok("/api/site/1/periods?from=2026-10-25&to=2026-10-25");
  std::vector<int64_t> want(24, 0);
  want[0] = 1;
  want[2] = 2;  // 02:30 CEST and 02:30 CET
  want[23] = 1;
  EXPECT_EQ(Requests(day["rows"]), want);
  EXPECT_EQ(day["total"]["request"], 4);

  const Json minutes = Ok("/api/range?from=2026-10-25&to=2026-10-25");
  EXPECT_EQ(minutes["granularity"], "minute");
  EXPECT_EQ(Labels(minutes["points"]),
            (std::vector<std::string>{"10-25 00:30", "10-25 02:30", "10-25 23:30"}));
  EXPECT_EQ(Requests(minutes["points"]), (std::vector<int64_t>{1, 2, 1}));

  // Thirty days ending today, one point per calendar day across the change.
  const Json month = Ok("/api/range");
  EXPECT_EQ(month["from"], "2026-09-27");
  ASSERT_EQ(month["points"].size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(month["points"][i]["date"],
              cal::DateText(cal::AddDays(20260927, static_cast<int>(i))));
  }
  EXPECT_EQ(month["points"][28]["request"], 4);
  const Json week = Ok("/api/periods?days=7");
  EXPECT_EQ(week["range"], "2026-10-20 ~ 2026-10-26（7 天）");
  EXPECT_EQ(week["rows"][5]["request"], 4);
}

// Today at 00:30 compared with the day before: only the slots up to now.
TEST_F(BerlinTest, ComparisonOfTodayStopsAtTheClock) {
  const Json got = Ok("/api/range?compare=prevday&from=2026-10-26&to=2026-10-26");
  EXPECT_EQ(got["compare"]["from"], "2026-10-25");
  EXPECT_EQ(Labels(got["points"]), (std::vector<std::string>{"00:30"}));
  EXPECT_EQ(Requests(got["points"]), (std::vector<int64_t>{0}));
  EXPECT_EQ(Labels(got["compare"]["points"]), (std::vector<std::string>{"00:30"}));
  EXPECT_EQ(Requests(got["compare"]["points"]), (std::vector<int64_t>{1}));
  EXPECT_EQ(got["compare"]["points"][0]["date"], "2026-10-25");
}

}  // namespace
}  // namespace kestrovan::testing
