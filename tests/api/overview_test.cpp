// The all-sites endpoints against what the replayed database holds, the
// empty-database replies, a database no ingest wrote, and the request log.
#include <cstdlib>

#include "api/reply.h"
#include "api_fixture.h"
#include "support/db_query.h"

namespace kestrovan::testing {
namespace {

using fmt::format;

// Adds to the replayed fixture a lookup of the one site's id, so tests compare against whatever id
// the ingest assigned instead of a fixed number.
class OverviewTest : public ApiReplayed {
 protected:
  // Reads the id from the same database file the server serves.
  int64_t siteID() { return QueryInt(db_, "SELECT id FROM site WHERE name='example.com'"); }
};

TEST_F(OverviewTest, OverviewMatchesTheDatabase) {
  Reply r = Get("/api/overview");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& v = r.json;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Compares the keys as an ordered list, so the reply must keep this exact key order and not
  // merely contain the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"today", "dates", "series", "summary", "today_sum",
                                            "status", "top_uri", "referers", "spiders", "sites"}));
  EXPECT_EQ(v["today"], "2026-03-07");
  // The default window is 30 days ending at kDay, oldest first: dates[0] is kDay minus 29 days and
  // dates[29] is kDay itself.
  ASSERT_EQ(v["dates"].size(), 30u);
  EXPECT_EQ(v["dates"].back(), kDay);
  EXPECT_EQ(v["dates"].front(), cal::AddDays(kDay, -29));
  ASSERT_EQ(v["series"].size(), 30u);

  // The exact figures of every reply are the golden test's; here the days
  // of the window, and the two days of the log among them.
  const int yesterday = cal::AddDays(kDay, -1);
  // Each row's date must match dates[i] at the same index, and its date_str must be dateText of
  // that date; only yesterday and kDay may carry traffic.
  for (int i = 0; i < 30; i++) {
    const Json& row = v["series"][i];
    const int date = v["dates"][i];
    EXPECT_EQ(row["date"], date);
    EXPECT_EQ(row["date_str"], api::dateText(date));
    if (date != yesterday && date != kDay) EXPECT_EQ(row["request"], 0) << date;
  }
  // Index 29 is kDay with 6 requests and index 28 is yesterday with 3; these 9 are the total that
  // /api/sites reports over its 7-day window.
  EXPECT_EQ(v["series"][29]["request"], 6);
  EXPECT_EQ(v["series"][28]["request"], 3);
  EXPECT_EQ(v["series"][28]["date"], yesterday);
  // A day without data: the zero row, keys in order.
  std::vector<std::string> zero_keys;
  for (const auto& [k, _] : v["series"][0].items()) zero_keys.push_back(k);
  // A day with no data still gets a full row of zeros, with its keys in this order and date_str
  // last.
  EXPECT_EQ(zero_keys,
            (std::vector<std::string>{"date", "request", "page_request", "pv", "spider", "ip", "uv",
                                      "sent_bytes", "recv_bytes", "slow", "date_str"}));

  EXPECT_EQ(v["today_sum"], Json({{"request", 6}, {"pc", 6}, {"mobile", 0}, {"gzip", 0}}));

  EXPECT_EQ(v["status"], Json::parse(R"([{"status":200,"count":5},{"status":404,"count":1}])"));

  // Four pages that day: "/" and "/about" twice, "/missing" once, and the
  // script, which is no page view.
  ASSERT_EQ(v["top_uri"].size(), 4u);
  // The script has pv 0, so under the ordering checked below it must come last among the four
  // entries.
  EXPECT_EQ(v["top_uri"][3], Json({{"uri", "/app.js"}, {"pv", 0}, {"request", 1}}));
  // Checks the sort pairwise: pv descending, and for equal pv, request not increasing; ties may
  // appear in either order.
  for (size_t i = 0; i < v["top_uri"].size(); i++) {
    const Json& u = v["top_uri"][i];
    if (i > 0) {
      const Json& p = v["top_uri"][i - 1];
      EXPECT_TRUE(p["pv"] > u["pv"] || (p["pv"] == u["pv"] && p["request"] >= u["request"]));
    }
  }
  EXPECT_EQ(v["referers"], Json::parse(R"([{"referer":"https://ref.example/page","request":1}])"));

  ASSERT_EQ(v["spiders"].size(), 1u);
  EXPECT_EQ(v["spiders"][0]["total"], 1);
  EXPECT_EQ(v["spiders"][0]["fake"], 0);

  ASSERT_EQ(v["sites"].size(), 1u);
  const Json& site = v["sites"][0];
  // The site's request and spider figures are kDay's alone (6 and 1), not the window's 9.
  EXPECT_EQ(site["id"], siteID());
  EXPECT_EQ(site["name"], "example.com");
  EXPECT_EQ(site["alias"], "");
  EXPECT_EQ(site["request"], 6);
  EXPECT_EQ(site["spider"], 1);
  EXPECT_EQ(site["uri_count"], 4);
  EXPECT_EQ(site["missing_count"], 1);

  Reply week = Get("/api/overview?days=7");
  EXPECT_EQ(week.json["dates"].size(), 7u);
  // days=0 shrinks the window to today alone, a single date.
  EXPECT_EQ(Get("/api/overview?days=0").json["dates"], Json::array({kDay}));
}

TEST_F(OverviewTest, SitesOverTheWindow) {
  Reply r = Get("/api/sites");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["days"], 7);
  ASSERT_EQ(r.json["sites"].size(), 1u);
  const Json& s = r.json["sites"][0];
  std::vector<std::string> keys;
  for (const auto& [k, _] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "alias", "request", "page_request", "pv",
                                            "sent_bytes", "recv_bytes", "spider", "ip", "uv",
                                            "slow", "last_date", "missing_count", "distinct"}));
  // 9 requests is the two log days together, 6 on kDay plus 3 on yesterday.
  EXPECT_EQ(s["request"], 9);
  // Each address once over the days (5 people in the window): no fewer than
  // the busiest day's, fewer than the days' sum.
  EXPECT_EQ(s["ip"], 5);
  EXPECT_GE(s["ip"], QueryInt(db_, "SELECT MAX(unique_ip) FROM metric_day"));
  EXPECT_LT(s["ip"], QueryInt(db_, "SELECT SUM(unique_ip) FROM metric_day"));
  // Both distinct counts are marked exact, which is what allows ip to be 5 here rather than a
  // per-day sum.
  EXPECT_EQ(s["distinct"], (Json{{"uv", "exact"}, {"ip", "exact"}}));
  EXPECT_EQ(s["last_date"], kDay);
  EXPECT_EQ(s["missing_count"], 1);

  Reply today = Get("/api/sites?days=0");
  EXPECT_EQ(today.json["days"], 0);
  // days=0 counts only today, 6 of the 9 requests.
  EXPECT_EQ(today.json["sites"][0]["request"], 6);
  // A non-numeric days falls back to 7, while -4 is echoed back unchanged and is not clamped.
  EXPECT_EQ(Get("/api/sites?days=abc").json["days"], 7);
  EXPECT_EQ(Get("/api/sites?days=-4").json["days"], -4);
}

TEST_F(OverviewTest, DatesNewestFirst) {
  Reply r = Get("/api/dates");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json, Json::parse(R"({"dates":["2026-03-07","2026-03-06"],"today":"2026-03-07"})"));
}

TEST_F(OverviewTest, AliasIsSetAndCleared) {
  const int64_t id = siteID();
  struct Case {
    std::string body;
    int status;
    std::string alias_after;
  };
  // Each alias_after is what /api/sites shows after that case. Keys match regardless of case (ID,
  // Alias), and markup and trailing spaces are stored as sent. An unknown id still answers 200 and
  // changes nothing. A string id, a numeric alias or a non-JSON body answers 400 and keeps the
  // previous alias. An empty alias clears it.
  const Case cases[] = {
      {format(R"({{"id":{},"alias":"主站 "}})", id), 200, "主站 "},
      {format(R"({{"ID":{},"Alias":"<b>x</b>"}})", id), 200, "<b>x</b>"},
      {R"({"id":999,"alias":"nobody"})", 200, "<b>x</b>"},
      {format(R"({{"id":"{}","alias":"text id"}})", id), 400, "<b>x</b>"},
      {format(R"({{"id":{},"alias":5}})", id), 400, "<b>x</b>"},
      {"nonsense", 400, "<b>x</b>"},
      {format(R"({{"id":{},"alias":""}})", id), 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Post("/api/alias", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json, Json({{"ok", true}}));
    } else {
      EXPECT_EQ(r.json, Json({{"error", "请求格式错误"}}));
    }
    // Reads each alias back through the listing, so every step is checked against what /api/sites
    // actually returns.
    EXPECT_EQ(Get("/api/sites").json["sites"][0]["alias"], c.alias_after) << c.body;
  }
}

TEST_F(OverviewTest, HealthCountsSitesAndTodaysRequests) {
  Reply r = GetAnon("/api/health");
  EXPECT_EQ(r.status, 200);
  // The whole reply is compared, so an added key fails this test; sites and today_request agree
  // with the replay, one site and 6 requests on kDay.
  EXPECT_EQ(
      r.json,
      Json::parse(
          R"({"ok":true,"version":"0.1.0-m3","sites":1,"today_request":6,"network":{"senders":0,"received":0,"parsed":0,"failed":0,"lost":0,"refused":0}})"));
}

// Sites exist, but none of their traffic lies in the window.
TEST_F(ApiTest, OverviewOfSitesWithoutTrafficInTheWindow) {
  // A single line on 2025-01-01, long before the window, so the site exists but has no traffic in
  // any window day.
  ASSERT_NO_FATAL_FAILURE(Replay(LogLine(DayTime(20250101, 12, 0), "10.1.1.1", "/old") + "\n"));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Login());
  Reply r = Get("/api/overview?days=3");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json["series"].size(), 3u);
  for (const auto& row : r.json["series"]) {
    for (const char* k : {"request", "page_request", "pv", "spider", "ip", "uv", "sent_bytes",
                          "recv_bytes", "slow"}) {
      EXPECT_EQ(row[k], 0) << k;
    }
    EXPECT_EQ(row["date_str"], api::dateText(row["date"].get<int>()));
  }
  // With no rows, every aggregate is present as zeros or as an empty array, never missing.
  EXPECT_EQ(r.json["today_sum"], Json::parse(R"({"request":0,"pc":0,"mobile":0,"gzip":0})"));
  for (const char* k : {"status", "top_uri", "referers", "spiders"}) {
    EXPECT_EQ(r.json[k], Json::array()) << k;
  }
  ASSERT_EQ(r.json["sites"].size(), 1u);
  EXPECT_EQ(r.json["sites"][0]["request"], 0);
  EXPECT_EQ(r.json["sites"][0]["uri_count"], 0);
  Reply sites = Get("/api/sites");
  // last_date is 0 when no window day has traffic, while /api/dates still lists the old day.
  EXPECT_EQ(sites.json["sites"][0]["last_date"], 0);
  EXPECT_EQ(Get("/api/dates").json["dates"], Json::array({"2025-01-01"}));
}

// The server creates only its own tables: the statistics endpoints fail with
// the database's message, the login side and health keep working.
TEST_F(ApiTest, DatabaseNoIngestWrote) {
  // No replay runs here, so the database holds only the tables the server creates itself.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Login());
  for (const std::string path : {"/api/overview", "/api/sites", "/api/dates"}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_NE(r.json["error"].get<std::string>().find("no such table"), std::string::npos) << path;
  }
  // Setting an alias also needs the ingest's site table and fails with 500 the same way.
  EXPECT_EQ(Post("/api/alias", R"({"id":1,"alias":"x"})").status, 500);
  Reply h = GetAnon("/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(
      h.json,
      Json::parse(
          R"({"ok":true,"version":"0.1.0-m3","sites":0,"today_request":0,"network":{"senders":0,"received":0,"parsed":0,"failed":0,"lost":0,"refused":0}})"));
  // Login and session work from the server's own tables alone.
  EXPECT_EQ(Get("/api/session").json["logged_in"], true);
}

// One line per /api/ request after its reply, none for static files, never a
// token; nothing at all when the variable is unset or empty.
TEST_F(ApiTest, RequestLog) {
  ASSERT_NO_FATAL_FAILURE(Replay(DefaultLog()));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Login());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get("/api/health?x=1").status, 200);
  std::string quiet = ::testing::internal::GetCapturedStderr();
  // With KESTROVAN_API_LOG unset, nothing is written to stderr.
  EXPECT_EQ(quiet, "");

  ASSERT_EQ(setenv("KESTROVAN_API_LOG", "", 1), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get("/api/health?x=1").status, 200);
  quiet = ::testing::internal::GetCapturedStderr();
  // An empty value behaves the same as unset.
  EXPECT_EQ(quiet, "");

  ASSERT_EQ(setenv("KESTROVAN_API_LOG", "1", 1), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get("/api/overview?days=7").status, 200);
  // This line is logged even though it answers 302, because the path is under /api/; only days=3
  // may appear, never the token.
  EXPECT_EQ(GetAnon("/api/sites?token=" + token_ + "&days=3").status, 302);
  EXPECT_EQ(GetAnon("/").status, 200);
  // Static paths log nothing, with or without a token.
  EXPECT_EQ(GetAnon("/app.js?token=" + token_).status, 302);
  EXPECT_EQ(GetAnon("/api/nothing").status, 404);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Unsets the variable right after capture, so a failing assertion below cannot leave logging on
  // for later tests.
  ASSERT_EQ(unsetenv("KESTROVAN_API_LOG"), 0);

  std::vector<std::string> lines;
  // Splits on newlines. A trailing newline adds no empty element, because pos then equals
  // log.size(); a final line without a newline is still taken whole, since substr with npos reads
  // to the end.
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    lines.push_back(log.substr(pos, end - pos));
    pos = end == std::string::npos ? log.size() : end + 1;
  }
  // Three lines: overview, sites and the 404, which shows that unknown /api/ paths are logged too.
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_TRUE(lines[0].starts_with("GET /api/overview days=7 ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("GET /api/sites days=3 ")) << lines[1];
  // With no parameters the query field is empty, which leaves two spaces before the duration.
  EXPECT_TRUE(lines[2].starts_with("GET /api/nothing  ")) << lines[2];
  // The token appears nowhere in the log, including inside the query of the redirected request.
  EXPECT_EQ(log.find(token_), std::string::npos);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.ends_with("s")) << l;  // a duration such as 1.2ms or 35.2µs
  }
}

}  // namespace
}  // namespace kestrovan::testing
