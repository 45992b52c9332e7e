// The site page endpoints (summary, trend) and the nine ranking lists on a
// database filled by a real replay of site_log.h. Expected figures are
// counted from the log's lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/site_fixture.h"

namespace kestrovan::testing {
namespace {

using api::testlog::kChrome;
using api::testlog::kFirefox;
using api::testlog::kGooglebot;
using api::testlog::kIPhone;

// Tests the site page endpoints against a database filled by replaying the fixed log for the sites
// alpha and beta, with the fixture's clock at 15:00 UTC on kDay. Each test asks the running server
// through Ok, which also requires status 200. Replies are checked either key by key with
// ExpectSameJson or, where rows may tie, with ExpectRanked, which checks the order on one field
// and then compares the rows as a set. Expected figures are counted from the log's lines, and a
// few are read back from the database or planted there with Exec. T gives the stored timestamp of
// a time of kDay, so rows can name their times briefly.
int64_t T(int hh, int mm, int ss = 0) { return DayTime(kDay, hh, mm, ss); }

// The browsers and the operating systems of kDay's requests, as both the
// summary and the devices list give them.
Json browsersOfTheDay() {
  return Json::array({{{"name", "Chrome"}, {"count", 8}},
                      {{"name", "unknown"}, {"count", 4}},
                      {{"name", "Safari"}, {"count", 2}},
                      {{"name", "Firefox"}, {"count", 1}}});
}
// Same eight, four, two and one split as the browsers, since each of the four agents maps to one
// system: Chrome to Windows 10, the crawler to other, the iPhone to iOS and Firefox to Ubuntu.
Json systemsOfTheDay() {
  return Json::array({{{"name", "Windows 10"}, {"count", 8}},
                      {{"name", "other"}, {"count", 4}},
                      {{"name", "iOS"}, {"count", 2}},
                      {{"name", "Ubuntu"}, {"count", 1}}});
}

// Adds nothing to the fixture; it only gives these tests their own suite name.
class SiteTest : public SiteApiTest {};

TEST_F(SiteTest, SummaryOfADay) {
  // pc 13 is the 15 requests less the two iPhone ones; sent_bytes 6600 is the body bytes of the
  // day's 15 lines, and recv_bytes 3200 is fourteen requests of 200 bytes plus the POST's 400;
  // dates lists the five days with data, newest first.
  const Json want = {
      {"site_id", 1},
      {"site_name", "alpha"},
      {"alias", ""},
      {"date", "2026-03-07"},
      {"dates", {"2026-03-07", "2026-03-06", "2026-03-05", "2026-03-01", "2026-02-28"}},
      // Crawler requests count as desktop; the two iPhone requests as mobile.
      {"pc", 13},
      {"mobile", 2},
      {"gzip", 0},
      {"slow", 2},
      {"device", browsersOfTheDay()},
      {"os", systemsOfTheDay()},
      {"method", Json::array({{{"name", "GET"}, {"count", 14}}, {{"name", "POST"}, {"count", 1}}})},
      {"metric",
       {{"date", 20260307},
        {"site_id", 1},
        {"request", 15},
        {"page_request", 14},  // all but the style sheet
        {"pv", 10},            // page requests of people (crawler's four left out)
        {"spider_request", 4},
        {"fake_spider_request", 0},
        {"slow_count", 2},
        {"sent_bytes", 6600},
        {"recv_bytes", 3200},
        {"unique_ip", 5},
        {"unique_uv", 5},
        {"unique_uri", 9},
        {"updated_at", 0}}},
  };
  // Both spellings of the date give the same reply, normalised.
  for (const char* q : {"?date=2026-03-07", "?date=20260307", ""}) {
    // The empty query takes its date from the fixture clock, so it must give the same day as the
    // two spelled dates.
    Json got = Ok(std::string("/api/site/1/summary") + q);
    ASSERT_TRUE(got.is_object());
    ASSERT_TRUE(got["metric"].is_object()) << got.dump();
    // updated_at is set when the figures are written, so only a positive value is required before
    // it is zeroed to let the rest compare exactly.
    EXPECT_GT(got["metric"]["updated_at"].get<int64_t>(), 0);
    got["metric"]["updated_at"] = 0;
    ExpectSameJson(got, want);
  }
}

TEST_F(SiteTest, SummaryOfADayWithoutDataAndOfAnUnknownSite) {
  // 3 March lies between days with data: the site's list of dates is still given, but the day's
  // own lists are empty, its counts zero and metric null.
  Json got = Ok("/api/site/1/summary?date=2026-03-03");
  EXPECT_EQ(got["date"], "2026-03-03");
  EXPECT_TRUE(got["metric"].is_null());
  EXPECT_EQ(got["dates"].size(), 5u);
  EXPECT_EQ(got["device"], Json::array());
  EXPECT_EQ(got["method"], Json::array());
  EXPECT_EQ(got["pc"], 0);

  // An unknown site id is not an error: the reply keeps its shape with an empty name, no dates and
  // zero counts.
  got = Ok("/api/site/999/summary");
  EXPECT_EQ(got["site_name"], "");
  EXPECT_EQ(got["alias"], "");
  EXPECT_TRUE(got["metric"].is_null());
  EXPECT_EQ(got["dates"], Json::array());
  EXPECT_EQ(got["slow"], 0);
}

TEST_F(SiteTest, TrendMinutePointsAreTheStoredMinutesInTimeOrder) {
  // mode=hour must come back as minute, the same as no mode at all.
  for (const char* q : {"", "?mode=minute", "?mode=hour", "?mode=minute&date=2026-03-07"}) {
    const Json got = Ok(std::string("/api/site/1/trend") + q);
    EXPECT_EQ(got["mode"], "minute") << q;
    EXPECT_EQ(got["date"], "2026-03-07");
    std::vector<std::pair<int, int>> minutes;
    int64_t requests = 0;
    for (const Json& p : got["points"]) {
      minutes.emplace_back(p["hour"].get<int>(), p["minute"].get<int>());
      requests += p["request"].get<int64_t>();
    }
    // Only minutes that hold requests appear, in time order: nine of them, whose request counts
    // add up to the day's 15.
    EXPECT_EQ(
        minutes,
        (std::vector<std::pair<int, int>>{
            {10, 0}, {10, 1}, {10, 5}, {11, 30}, {11, 31}, {12, 0}, {12, 1}, {12, 2}, {13, 0}}));
    EXPECT_EQ(requests, 15);
  }
  // The first minute in full: index page and style sheet of 1.1.1.1.
  const Json got = Ok("/api/site/1/trend");
  // Minute 10:00 holds the index page (1000 bytes, 0.1 s) and the style sheet (500 bytes, 0.01 s):
  // 1500 sent, 2 × 200 received, take_sum 0.11, take_max 0.1, and one page request, as the style
  // sheet is no page.
  ExpectSameJson(
      got["points"][0],
      Json{{"hour", 10},         {"minute", 0},       {"request", 2},     {"page_request", 1},
           {"sent_bytes", 1500}, {"recv_bytes", 400}, {"take_sum", 0.11}, {"take_count", 2},
           {"take_max", 0.1},    {"ip_count", 1},     {"uv_count", 1},    {"spider", 0},
           {"slow", 0},          {"status_200", 2},   {"status_404", 0},  {"status_499", 0},
           {"status_500", 0},    {"status_502", 0},   {"status_504", 0},  {"status_other", 0}});
  // 10:05: the two slow requests, one of them a 500.
  EXPECT_EQ(got["points"][2]["slow"], 2);
  // Index 2 is minute 10:05, since the points run 10:00, 10:01, 10:05.
  EXPECT_EQ(got["points"][2]["status_500"], 1);
  // A day without rows gives an empty point list, not an error.
  EXPECT_EQ(Ok("/api/site/1/trend?date=2026-03-04")["points"], Json::array());
}

TEST_F(SiteTest, TrendDayPointsFillEveryDayOldestFirst) {
  // days=7 ending on 7 March covers 1 to 7 March, oldest first.
  const Json got = Ok("/api/site/1/trend?mode=day&days=7");
  EXPECT_EQ(got["mode"], "day");
  // A day without requests still gets a point with every count zero and date_str spelled from the
  // number, e.g. 20260302 gives "2026-03-02".
  const auto zero = [](int date) {
    return Json{
        {"date", date},
        {"request", 0},
        {"page_request", 0},
        {"pv", 0},
        {"spider", 0},
        {"ip", 0},
        {"uv", 0},
        {"sent_bytes", 0},
        {"slow", 0},
        {"date_str", fmt::format("{}-{:02d}-{:02d}", date / 10000, date / 100 % 100, date % 100)}};
  };
  Json want = Json::array();
  want.push_back(Json{{"date", 20260301},
                      {"request", 1},
                      {"page_request", 1},
                      {"pv", 1},
                      {"spider", 0},
                      {"ip", 1},
                      {"uv", 1},
                      {"sent_bytes", 800},
                      {"slow", 0},
                      {"date_str", "2026-03-01"}});
  want.push_back(zero(20260302));
  want.push_back(zero(20260303));
  want.push_back(zero(20260304));
  want.push_back(Json{{"date", 20260305},
                      {"request", 1},
                      {"page_request", 1},
                      {"pv", 1},
                      {"spider", 0},
                      {"ip", 1},
                      {"uv", 1},
                      {"sent_bytes", 1000},
                      {"slow", 0},
                      {"date_str", "2026-03-05"}});
  // 6 March: five requests, one of them the crawler's robots.txt, so four page views; sent_bytes
  // is 1000 + 800 + 1000 + 50 + 1000 = 3850.
  want.push_back(Json{{"date", 20260306},
                      {"request", 5},
                      {"page_request", 5},
                      {"pv", 4},
                      {"spider", 1},
                      {"ip", 2},
                      {"uv", 2},
                      {"sent_bytes", 3850},
                      {"slow", 0},
                      {"date_str", "2026-03-06"}});
  // The same figures as the summary's metric for the day.
  want.push_back(Json{{"date", 20260307},
                      {"request", 15},
                      {"page_request", 14},
                      {"pv", 10},
                      {"spider", 4},
                      {"ip", 5},
                      {"uv", 5},
                      {"sent_bytes", 6600},
                      {"slow", 2},
                      {"date_str", "2026-03-07"}});
  ExpectSameJson(got["points"], want);
  // Default 30 days; the month boundary follows the calendar (28 Feb, 1 Mar).
  const Json month = Ok("/api/site/1/trend?mode=day");
  ASSERT_EQ(month["points"].size(), 30u);
  EXPECT_EQ(month["points"][0]["date_str"], "2026-02-06");
  EXPECT_EQ(month["points"][22]["date_str"], "2026-02-28");
  EXPECT_EQ(month["points"][22]["request"], 2);
  EXPECT_EQ(month["points"][23]["date_str"], "2026-03-01");
}

TEST_F(SiteTest, OnlySummaryTrendAndPeriodsRejectANonNumericSiteID) {
  // The twenty-digit id is all digits but too large for a 64-bit integer, and it must be refused
  // just like letters.
  for (const char* path :
       {"/api/site/abc/summary", "/api/site/abc/trend", "/api/site/abc/trend?mode=day",
        "/api/site/abc/periods", "/api/site/99999999999999999999/summary"}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json, (Json{{"error", "站点参数错误"}})) << path;
  }
  // The lists answer empty lists for the day instead.
  const std::pair<const char*, const char*> lists[] = {
      {"uris", "uris"},       {"ips", "ips"},           {"referers", "referers"},
      {"spiders", "spiders"}, {"sessions", "sessions"}, {"missing", "missing"},
      {"slow", "slow"},
  };
  // These routes answer 200 with the clock's date and an empty list under the route's own key.
  for (const auto& [name, key] : lists) {
    const Json got = Ok(std::string("/api/site/abc/") + name);
    ExpectSameJson(got, Json{{"date", "2026-03-07"}, {key, Json::array()}});
  }
  // status has no date field; devices has three empty lists.
  ExpectSameJson(Ok("/api/site/abc/status"), Json{{"status", Json::array()}});
  ExpectSameJson(Ok("/api/site/abc/devices"), Json{{"date", "2026-03-07"},
                                                   {"browsers", Json::array()},
                                                   {"os", Json::array()},
                                                   {"ua", Json::array()}});
}

// Builds one row of the URI list with its keys in the order the reply gives them; take_avg is a
// Json so that it can be null.
Json UriRow(std::string uri, int request, int page, int spider, int sent, int recv, int ips, int ok,
            int err, double take_sum, double take_max, int64_t last, Json take_avg) {
  return Json{{"uri", uri},           {"request", request},
              {"page_request", page}, {"spider_request", spider},
              {"sent_bytes", sent},   {"recv_bytes", recv},
              {"unique_ip", ips},     {"status_ok", ok},
              {"status_err", err},    {"take_sum", take_sum},
              {"take_max", take_max}, {"last_time", last},
              {"take_avg", take_avg}};
}

// Today's URIs of alpha, counted from the log.
Json AllUris() {
  // /index.html has four requests from three addresses, with take_sum 0.1 + 1.5 + 0.1 + 0.1 = 1.8
  // and take_avg 1.8 / 4 = 0.45; /old-page.html has two 404s, one of them crawled.
  return Json::array({
      UriRow("/index.html", 4, 4, 0, 4000, 800, 3, 4, 0, 1.8, 1.5, T(13, 0, 30), 0.45),
      UriRow("/robots.txt", 3, 3, 3, 150, 600, 1, 3, 0, 0.03, 0.01, T(11, 30, 40), 0.01),
      UriRow("/old-page.html", 2, 2, 1, 200, 400, 2, 0, 2, 0.03, 0.02, T(12, 0), 0.015),
      UriRow("/about.html", 1, 1, 0, 800, 200, 1, 1, 0, 0.2, 0.2, T(10, 1, 5), 0.2),
      // A style sheet is no page request: no average.
      UriRow("/style.css", 1, 0, 0, 500, 200, 1, 1, 0, 0.01, 0.01, T(10, 0, 40), nullptr),
      UriRow("/api/form", 1, 1, 0, 50, 400, 1, 0, 1, 2.0, 2.0, T(10, 5, 30), 2.0),
      UriRow("/search?q=100%_off", 1, 1, 0, 300, 200, 1, 1, 0, 0.3, 0.3, T(12, 0, 30), 0.3),
      UriRow("/search?q=abc", 1, 1, 0, 300, 200, 1, 1, 0, 0.3, 0.3, T(12, 1), 0.3),
      UriRow("/ABC/Page.html", 1, 1, 0, 300, 200, 1, 1, 0, 0.3, 0.3, T(12, 2), 0.3),
  });
}

// Keeps the AllUris rows whose uri is named, in AllUris order; callers compare through
// ExpectRanked, so the order of names does not matter.
Json UrisWhere(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const Json& row : AllUris()) {
    if (std::find(names.begin(), names.end(), row["uri"].get<std::string>()) != names.end()) {
      out.push_back(row);
    }
  }
  return out;
}

TEST_F(SiteTest, UriListOrdersAndLimits) {
  struct Case {
    std::string query;
    std::vector<std::string> want;  // exact order (no ties inside the limit)
  } cases[] = {
      {"limit=3", {"/index.html", "/robots.txt", "/old-page.html"}},
      {"order=request&limit=3", {"/index.html", "/robots.txt", "/old-page.html"}},
      {"order=size&limit=3", {"/index.html", "/robots.txt", "/old-page.html"}},
      {"order=&limit=3", {"/index.html", "/robots.txt", "/old-page.html"}},
      {"order=pv&limit=3", {"/index.html", "/robots.txt", "/old-page.html"}},
      {"order=ip&limit=2", {"/index.html", "/old-page.html"}},
      // By the sum of times, not by the average (/api/form would lead both).
      {"order=take&limit=2", {"/api/form", "/index.html"}},
      {"order=sent_bytes&limit=3", {"/index.html", "/about.html", "/style.css"}},
      // The most crawled first, however rarely people ask for them.
      {"order=spider&limit=2", {"/robots.txt", "/old-page.html"}},
      {"order=request%3BDROP%20TABLE%20site&limit=1", {"/index.html"}},
      {"limit=0", {}},
  };
  // order=size, order=pv and an empty order give the request order; the decoded "request;DROP
  // TABLE site" gives the request order too, and limit=0 gives no rows.
  for (const Case& c : cases) {
    const Json got = Ok("/api/site/1/uris?date=2026-03-07&" + c.query);
    ASSERT_TRUE(got["uris"].is_array()) << c.query;
    std::vector<std::string> names;
    for (const Json& row : got["uris"]) names.push_back(row["uri"]);
    EXPECT_EQ(names, c.want) << c.query;
    EXPECT_EQ(got["date"], "2026-03-07");
  }
  // The first three rows in full.
  ExpectSameJson(Ok("/api/site/1/uris?limit=3")["uris"],
                 UrisWhere({"/index.html", "/robots.txt", "/old-page.html"}));
  // A negative limit lists every URI of the day; the default limit is 100.
  ExpectRanked(Ok("/api/site/1/uris?limit=-1")["uris"], AllUris(), "request");
  // Without a limit all nine rows come back, fewer than the default 100.
  ExpectRanked(Ok("/api/site/1/uris")["uris"], AllUris(), "request");
  // By spider_request: robots.txt 3, old-page 1, then the seven URIs with 0 in any order.
  ExpectRanked(Ok("/api/site/1/uris?order=spider&limit=-1")["uris"], AllUris(), "spider_request");
}

TEST_F(SiteTest, UriKeywordIsABoundLikePattern) {
  struct Case {
    std::string kw;
    std::vector<std::string> want;
  } cases[] = {
      {"   ",
       {"/index.html", "/robots.txt", "/old-page.html", "/about.html", "/style.css", "/api/form",
        "/search?q=100%_off", "/search?q=abc", "/ABC/Page.html"}},
      {"",
       {"/index.html", "/robots.txt", "/old-page.html", "/about.html", "/style.css", "/api/form",
        "/search?q=100%_off", "/search?q=abc", "/ABC/Page.html"}},
      // ASCII letters match regardless of case; surrounding blanks are trimmed.
      {"abc", {"/search?q=abc", "/ABC/Page.html"}},
      {"  ABC ", {"/search?q=abc", "/ABC/Page.html"}},
      // % and _ keep their pattern meaning.
      {"100%off", {"/search?q=100%_off"}},
      {"q=_bc", {"/search?q=abc"}},
      {"index", {"/index.html"}},
      // SQL text in the keyword is only a pattern.
      {"x' OR '1'='1", {}},
      {"%' --", {}},
      {"nothing-like-this", {}},
  };
  // Blank and empty keywords match all nine URIs. "100%off" matches only "/search?q=100%_off",
  // since % stands for any run of characters. "q=_bc" matches "q=abc", since _ stands for one
  // character.
  for (const Case& c : cases) {
    // Enc percent-encodes the keyword so that blanks, quotes and % reach the server as typed.
    const Json got = Ok("/api/site/1/uris?limit=-1&kw=" + Enc(c.kw));
    ExpectRanked(got["uris"], UrisWhere(c.want), "request");
    // Repeats the count check so that a failure names the keyword.
    EXPECT_EQ(got["uris"].size(), c.want.size()) << "kw=" << c.kw;
  }
}

TEST_F(SiteTest, AddressListFiltersCrawlers) {
  // The crawler's four requests are the three robots.txt at 11:30 and the 404 at 11:31: two URIs,
  // 3 × 50 + 100 = 250 bytes sent and 4 × 200 received.
  const Json crawler = {{"ip", "66.249.66.1"},
                        {"request", 4},
                        {"page_request", 4},
                        {"spider", 4},
                        {"is_fake", 0},
                        {"spider_id", 2},
                        {"spider_name", "Google"},
                        {"sent_bytes", 250},
                        {"recv_bytes", 800},
                        {"ua_count", 1},
                        {"uri_count", 2},
                        {"first_time", T(11, 30)},
                        {"last_time", T(11, 31)},
                        {"ua", kGooglebot}};
  // A person's row has zero crawler fields and an empty crawler name.
  const auto person = [](std::string ip, int req, int page, int sent, int recv, int uris,
                         int64_t first, int64_t last, std::string_view ua) {
    return Json{
        {"ip", ip},           {"request", req}, {"page_request", page}, {"spider", 0},
        {"is_fake", 0},       {"spider_id", 0}, {"spider_name", ""},    {"sent_bytes", sent},
        {"recv_bytes", recv}, {"ua_count", 1},  {"uri_count", uris},    {"first_time", first},
        {"last_time", last},  {"ua", ua}};
  };
  const Json people = Json::array({
      person("1.1.1.1", 4, 3, 3300, 800, 3, T(10, 0, 10), T(13, 0), kChrome),
      person("3.3.3.3", 4, 4, 1000, 800, 4, T(12, 0), T(12, 2), kChrome),
      person("2.2.2.2", 2, 2, 1050, 600, 2, T(10, 5), T(10, 5, 30), kIPhone),
      person("7.7.7.7", 1, 1, 1000, 200, 1, T(13, 0, 30), T(13, 0, 30), kFirefox),
  });
  // spider=1 leaves only crawler addresses, and spider=0 only people.
  ExpectSameJson(Ok("/api/site/1/ips?spider=1")["ips"], Json::array({crawler}));
  ExpectRanked(Ok("/api/site/1/ips?spider=0")["ips"], people, "request");
  Json all = people;
  all.push_back(crawler);
  // Any other spider value, a non-number or a negative limit lists all five addresses.
  for (const char* q : {"", "?spider=2", "?spider=-1", "?spider=x", "?limit=-1"}) {
    ExpectRanked(Ok(std::string("/api/site/1/ips") + q)["ips"], all, "request");
  }
  EXPECT_EQ(Ok("/api/site/1/ips?limit=2")["ips"].size(), 2u);
}

TEST_F(SiteTest, ReferrersIncludeTheEmptyOne) {
  // The empty referer covers 13 of the 15 requests, the crawler's four included; its sent bytes
  // are 6600 less the style sheet's 500 and the about page's 800.
  const Json want = Json::array({
      {{"referer", ""}, {"request", 13}, {"spider", 4}, {"sent_bytes", 5300}},
      {{"referer", "https://alpha.example/index.html"},
       {"request", 1},
       {"spider", 0},
       {"sent_bytes", 500}},
      {{"referer", "https://www.google.com/"}, {"request", 1}, {"spider", 0}, {"sent_bytes", 800}},
  });
  const Json got = Ok("/api/site/1/referers");
  ExpectRanked(got["referers"], want, "request");
  // The empty referer is a row of its own and leads the list with the most requests.
  EXPECT_EQ(got["referers"][0]["referer"], "");
}

TEST_F(SiteTest, CrawlersWithTheirHours) {
  // The stored host is the named crawler's operator domains; the group
  // follows from the id.
  Json row = {{"id", 2},
              {"name", "Google"},
              {"host", "googlebot.com google.com"},
              {"total", 4},
              {"fake", 0}};
  // h0 to h23 count the crawler's requests by hour; all four of today's fall in hour 11.
  for (int h = 0; h < 24; ++h) row["h" + std::to_string(h)] = h == 11 ? 4 : 0;
  row["group"] = "search";  // what it is for, as the crawler page groups them
  ExpectSameJson(Ok("/api/site/1/spiders?date=2026-03-07"),
                 Json{{"date", "2026-03-07"}, {"spiders", Json::array({row})}});
  // Yesterday the crawler asked once, at 11:31, so only total and h11 change.
  Json yesterday = row;
  yesterday["total"] = 1;
  yesterday["h11"] = 1;
  ExpectSameJson(Ok("/api/site/1/spiders?date=2026-03-06")["spiders"], Json::array({yesterday}));
  // Beta has no crawler requests, so its list is empty.
  EXPECT_EQ(Ok("/api/site/2/spiders")["spiders"], Json::array());
}

TEST_F(SiteTest, StatusCodesOverTheLastDays) {
  // The window changes only the count of 200 answers: the 404s and the 500
  // are all of the last day.
  const auto counts = [](int ok) {
    // Only the count of 200 answers depends on the window.
    return Json::array({{{"status", 200}, {"count", ok}},
                        {{"status", 404}, {"count", 2}},
                        {{"status", 500}, {"count", 1}}});
  };
  struct Case {
    std::string query;
    Json want;
  } cases[] = {
      {"", counts(12)},
      {"?days=1", counts(12)},
      // 1 to 7 March: 12 + 5 + 1 + 1 answers 200.
      {"?days=7", counts(19)},
      // From 28 February on, across the month's end.
      {"?days=8", counts(21)},
      {"?days=0", counts(12)},
  };
  // days=0 must give the same counts as days=1.
  for (const Case& c : cases) {
    ExpectSameJson(Ok("/api/site/1/status" + c.query), Json{{"status", c.want}});
  }
}

TEST_F(SiteTest, DevicesBrowsersSystemsAndAgents) {
  const Json want = {
      {"date", "2026-03-07"},
      {"browsers", browsersOfTheDay()},
      {"os", systemsOfTheDay()},
      {"ua", Json::array({{{"name", kChrome}, {"count", 8}},
                          {{"name", kGooglebot}, {"count", 4}},
                          {{"name", kIPhone}, {"count", 2}},
                          {{"name", kFirefox}, {"count", 1}}})},
  };
  // The ua list gives the full agent strings with the same counts as the browsers, one agent for
  // each browser.
  ExpectSameJson(Ok("/api/site/1/devices"), want);
}

TEST_F(SiteTest, SessionsOfTheDay) {
  // duration is end minus start, so a one-request session has 0.
  const auto session = [](std::string ip, std::string_view ua, int64_t start, int64_t end, int req,
                          std::string in, std::string last, std::string device,
                          std::string browser) {
    return Json{{"session_key", ""},   {"ip", ip},           {"ua", ua},
                {"start_time", start}, {"end_time", end},    {"request", req},
                {"entry_uri", in},     {"last_uri", last},   {"referer", ""},
                {"device", device},    {"browser", browser}, {"duration", end - start}};
  };
  // Only requests for page documents make sessions: no style sheet, no robots.txt.
  const Json want = Json::array({
      session("3.3.3.3", kChrome, T(12, 0), T(12, 2), 4, "/old-page.html", "/ABC/Page.html", "pc",
              "Chrome"),
      session("1.1.1.1", kChrome, T(10, 0, 10), T(13, 0), 3, "/index.html", "/index.html", "pc",
              "Chrome"),
      session("2.2.2.2", kIPhone, T(10, 5), T(10, 5, 30), 2, "/index.html", "/api/form", "mobile",
              "Safari"),
      session("66.249.66.1", kGooglebot, T(11, 31), T(11, 31), 1, "/old-page.html",
              "/old-page.html", "pc", "unknown"),
      session("7.7.7.7", kFirefox, T(13, 0, 30), T(13, 0, 30), 1, "/index.html", "/index.html",
              "pc", "Firefox"),
  });
  Json got = Ok("/api/site/1/sessions")["sessions"];
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> keys;
  for (Json& row : got) {
    // The key comes from the server, so only its length of 32 is checked; it is kept for the
    // database lookup and then blanked so the rows compare.
    const std::string key = row["session_key"];
    EXPECT_EQ(key.size(), 32u);
    keys.push_back(key);
    row["session_key"] = "";
  }
  ExpectRanked(got, want, "request");
  // Each listed key must be a stored session of alpha on 7 March, so one IN query must find all
  // five.
  EXPECT_EQ(
      DbInt("SELECT COUNT(*) FROM session WHERE site_id=1 AND date=20260307 AND "
            "session_key IN ('" +
            keys[0] + "','" + keys[1] + "','" + keys[2] + "','" + keys[3] + "','" + keys[4] + "')"),
      5);
  EXPECT_EQ(Ok("/api/site/1/sessions?limit=2")["sessions"].size(), 2u);
  EXPECT_EQ(Ok("/api/site/1/sessions?limit=-1")["sessions"].size(), 5u);
}

TEST_F(SiteTest, SessionWithoutDictionaryEntriesListsNullAddressAndEmptyAgent) {
  // Plants a session with ip_id 999 and ua_id 0, for which the test expects no dictionary entries;
  // its request count of 100 puts it first under limit=1.
  Exec(
      "INSERT INTO session(date, site_id, session_key, ip_id, ua_id, start_time, end_time, "
      "request) VALUES (20260307, 1, 'ffffffffffffffffffffffffffffffff', 999, 0, 5, 9, 100)");
  const Json got = Ok("/api/site/1/sessions?limit=1")["sessions"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["ip"].is_null());
  EXPECT_EQ(got[0]["ua"], "");
  EXPECT_EQ(got[0]["entry_uri"], "");
  // duration is 9 − 5 = 4, taken from the planted row's times.
  EXPECT_EQ(got[0]["duration"], 4);
}

TEST_F(SiteTest, MissingPathsAndSlowRequests) {
  ExpectSameJson(Ok("/api/site/1/missing"),
                 Json{{"date", "2026-03-07"},
                      {"missing", Json::array({{{"path", "/old-page.html"},
                                                {"status", 404},
                                                {"count", 2},
                                                {"first_time", T(11, 31)},
                                                {"last_time", T(12, 0)},
                                                {"spider", 1},
                                                {"disabled", 0},
                                                {"handled", 0}}})}});
  ExpectSameJson(Ok("/api/site/1/slow"), Json{{"date", "2026-03-07"},
                                              {"slow", Json::array({{{"ts", T(10, 5, 30)},
                                                                     {"uri", "/api/form"},
                                                                     {"ip", "2.2.2.2"},
                                                                     {"method", "POST"},
                                                                     {"status", 500},
                                                                     {"take", 2.0},
                                                                     {"spider_name", ""}},
                                                                    {{"ts", T(10, 5)},
                                                                     {"uri", "/index.html"},
                                                                     {"ip", "2.2.2.2"},
                                                                     {"method", "GET"},
                                                                     {"status", 200},
                                                                     {"take", 1.5},
                                                                     {"spider_name", ""}}})}});
  // 6 March had no slow request, and beta has no 404.
  EXPECT_EQ(Ok("/api/site/1/slow?date=2026-03-06")["slow"], Json::array());
  EXPECT_EQ(Ok("/api/site/2/missing")["missing"], Json::array());
}

TEST_F(SiteTest, EveryRouteOfThesePagesAnswersBehindTheLogin) {
  const char* paths[] = {
      "/api/site/1/summary",  "/api/site/1/trend",   "/api/site/1/uris",   "/api/site/1/ips",
      "/api/site/1/referers", "/api/site/1/spiders", "/api/site/1/status", "/api/site/1/devices",
      "/api/site/1/sessions", "/api/site/1/missing", "/api/site/1/slow",   "/api/site/1/periods",
      "/api/periods",         "/api/range",
  };
  // Each route must answer the logged-in client and refuse GetAnon with 401 and the fixed error
  // body.
  for (const char* p : paths) {
    EXPECT_EQ(Get(p).status, 200) << p;
    Reply anon = GetAnon(p);
    EXPECT_EQ(anon.status, 401) << p;
    EXPECT_EQ(anon.json, (Json{{"error", "未登录"}})) << p;
  }
}

}  // namespace
}  // namespace kestrovan::testing
