// GET /api/logs over a detail file written by a real `kestrovan replay -detail`,
// through a real server on 127.0.0.1.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "api/detail.h"
#include "api/detail_server.h"
#include "api/log_data.h"
#include "store/sqlite.h"

namespace kestrovan::api {
namespace {

using testing::DetailServer;
using testing::FixedDay;
using testing::kDayBase;
using testing::kDayNow;
using testing::kShanghai;
using testing::ScopedTZ;
using testing::TempDir;

// Newest first, ties by the later id: the URIs of the fixed day.
const std::vector<std::string> kAllNewestFirst = {
    "/ref",
    "/news/2.html",
    "/no-agent",
    "/tie/second",
    "/tie/first",
    "/slow/report",
    "/static/app.css",
    "/news/1.html",
    "/api/submit?x=1",
    "/index.html",
    "/user/Login.php",
};

class LogsTest : public testing::DetailTest {
 protected:
  void SetUp() override {
    // A directory name with the characters that mean something in a "file:"
    // URI and in an SQL literal: the attach must still find the database.
    data_ = dir_.File("data %25?x=1#'q");
    std::filesystem::create_directories(data_);
    db_ = data_ + "/main.db";
    testing::ReplayDetail(dir_, "main.log", FixedDay(), db_, detail_, kShanghai, "main");
    testing::LogEntry other;
    other.ts = kDayBase + 15;
    other.uri = "/other-site";
    testing::ReplayDetail(dir_, "other.log", {other}, db_, detail_, kShanghai, "other");
    StartServer(kDayNow);
  }

  testing::Reply search(const std::string& query) {
    return server_->Get("/api/logs?site_id=1&date=2025-03-07" + query);
  }

  // The URIs of a search's page, in reply order.
  std::vector<std::string> uris(const std::string& query) {
    auto r = search(query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::string> out;
    for (const auto& row : r.json["logs"]) out.push_back(row["uri"]);
    EXPECT_EQ(r.json["total"], out.size()) << query;
    return out;
  }

  std::vector<std::string> except(std::initializer_list<std::string> gone) {
    std::vector<std::string> out;
    for (const auto& u : kAllNewestFirst) {
      if (std::find(gone.begin(), gone.end(), u) == gone.end()) out.push_back(u);
    }
    return out;
  }

  std::string data_;  // the directory of the main database
};

TEST_F(LogsTest, RowsNewestFirstWithTheirTexts) {
  auto r = search("");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "total", "page", "size", "logs"}));
  EXPECT_EQ(r.json["date"], "2025-03-07");
  EXPECT_EQ(r.json["total"], 11);
  EXPECT_EQ(r.json["page"], 1);
  EXPECT_EQ(r.json["size"], 50);
  EXPECT_EQ(uris(""), kAllNewestFirst);

  // The oldest row, every key in the order of the select list.
  const auto& row = r.json["logs"].back();
  std::vector<std::string> cols;
  for (const auto& [k, v] : row.items()) cols.push_back(k);
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "ts", "uri", "ip", "method", "status",
                                            "sent_bytes", "recv_bytes", "take_ms", "is_page",
                                            "is_spider", "is_fake", "is_slow", "device", "browser",
                                            "spider_name", "referer", "ua"}));
  EXPECT_EQ(row["id"], 1);
  EXPECT_EQ(row["ts"], kDayBase);
  EXPECT_EQ(row["ip"], "10.0.3.4");
  EXPECT_EQ(row["method"], "GET");
  EXPECT_EQ(row["status"], 200);
  EXPECT_EQ(row["sent_bytes"], 100);
  EXPECT_EQ(row["recv_bytes"], 50);
  EXPECT_EQ(row["take_ms"], 120);
  EXPECT_EQ(row["is_page"], 1);
  EXPECT_EQ(row["is_spider"], 0);
  EXPECT_EQ(row["is_slow"], 0);
  EXPECT_EQ(row["device"], "pc");
  EXPECT_EQ(row["spider_name"], "");
  EXPECT_EQ(row["referer"], "");
  EXPECT_EQ(row["ua"], testing::kChromeUA);

  // The two requests of one second: the later stored comes first.
  const auto& logs = r.json["logs"];
  EXPECT_EQ(logs[3]["ts"], logs[4]["ts"]);
  EXPECT_GT(logs[3]["id"].get<int64_t>(), logs[4]["id"].get<int64_t>());
  // Texts of the other rows.
  EXPECT_EQ(logs[0]["referer"], "https://example.com/a");
  EXPECT_EQ(logs[1]["is_spider"], 1);
  EXPECT_NE(logs[1]["spider_name"], "");
  EXPECT_EQ(logs[5]["is_slow"], 1);
  EXPECT_EQ(logs[5]["take_ms"], 3500);
  EXPECT_EQ(logs[6]["is_page"], 0);
}

TEST_F(LogsTest, EveryFilter) {
  const struct {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      // URL contains, letters without regard to case.
      {"&uri=login", {"/user/Login.php"}},
      {"&uri=news", {"/news/2.html", "/news/1.html"}},
      {"&uri=nothing-like-this", {}},
      // IP prefix: 10.0. is not 110.0. nor 10.1.
      {"&ip=10.0.",
       {"/ref", "/tie/second", "/tie/first", "/slow/report", "/static/app.css", "/api/submit?x=1",
        "/user/Login.php"}},
      {"&ip=110.0.3.4", {"/index.html"}},
      // Status as a number; text that is not one finds nothing.
      {"&status=404", {"/api/submit?x=1"}},
      {"&status=500", {"/slow/report"}},
      {"&status=abc", {}},
      // Method, exactly.
      {"&method=POST", {"/api/submit?x=1"}},
      {"&method=post", {}},
      // Crawlers only, none, or both.
      {"&spider=1", {"/news/2.html", "/news/1.html"}},
      {"&spider=0", except({"/news/2.html", "/news/1.html"})},
      {"&spider=2", kAllNewestFirst},
      {"&spider=-1", kAllNewestFirst},
      // Page requests only.
      {"&only_page=1", except({"/static/app.css"})},
      {"&only_page=0", kAllNewestFirst},
      // Device class.
      {"&device=mobile", {"/index.html"}},
      {"&device=other", {"/no-agent"}},
      {"&device=pc", except({"/index.html", "/no-agent"})},
      // Request time at least, in milliseconds; 0 or less is no filter.
      {"&min_take=1000", {"/slow/report"}},
      {"&min_take=120", {"/slow/report", "/user/Login.php"}},
      {"&min_take=0", kAllNewestFirst},
      {"&min_take=-5", kAllNewestFirst},
      // Together.
      {"&ip=10.0.&status=200&only_page=1&min_take=100", {"/user/Login.php"}},
      // Parameters carrying SQL are only ever searched for.
      {"&uri=%27%20OR%201=1%20--", {}},
      {"&status=200%20OR%201=1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uris(c.query), c.want) << c.query;
}

TEST_F(LogsTest, SitesAreKeptApart) {
  auto r = server_->Get("/api/logs?site_id=2&date=2025-03-07");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json["total"], 1);
  EXPECT_EQ(r.json["logs"][0]["uri"], "/other-site");
  // Without a site the search runs for site 0 and finds nothing.
  r = server_->Get("/api/logs?date=2025-03-07");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["total"], 0);
  EXPECT_EQ(r.json["logs"], nlohmann::ordered_json::array());
  EXPECT_FALSE(r.json.contains("note"));
  // Without a date the search is for today (the server's clock).
  r = server_->Get("/api/logs?site_id=1");
  EXPECT_EQ(r.json["date"], "2025-03-07");
  EXPECT_EQ(r.json["total"], 11);
}

TEST_F(LogsTest, Paging) {
  const struct {
    std::string query;
    int64_t page, size;
    std::vector<std::string> want;
  } cases[] = {
      {"&size=3", 1, 3, {"/ref", "/news/2.html", "/no-agent"}},
      {"&size=3&page=2", 2, 3, {"/tie/second", "/tie/first", "/slow/report"}},
      {"&size=3&page=4", 4, 3, {"/index.html", "/user/Login.php"}},
      {"&size=3&page=5", 5, 3, {}},
      {"&size=3&page=0", 1, 3, {"/ref", "/news/2.html", "/no-agent"}},
      {"&size=3&page=-3", 1, 3, {"/ref", "/news/2.html", "/no-agent"}},
      {"&size=2000", 1, 500, kAllNewestFirst},
      {"&size=0", 1, 50, kAllNewestFirst},
      {"&size=-1", 1, 50, kAllNewestFirst},
      {"&size=abc&page=x", 1, 50, kAllNewestFirst},
      {"&size=500&page=9223372036854775807", 9223372036854775807LL, 500, {}},
  };
  for (const auto& c : cases) {
    auto r = search(c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.json["total"], 11) << c.query;
    EXPECT_EQ(r.json["page"], c.page) << c.query;
    EXPECT_EQ(r.json["size"], c.size) << c.query;
    std::vector<std::string> got;
    for (const auto& row : r.json["logs"]) got.push_back(row["uri"]);
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST_F(LogsTest, MissingDictionaryEntriesAreEmptyTexts) {
  {
    auto d = store::Database::Open(detailPath(detail_, 20250307));
    ASSERT_TRUE(d) << d.error().message;
    ASSERT_TRUE(
        d->Exec("UPDATE detail_access SET uri_id=987654, ip_id=987655, referer_id=987656,"
                " ua_id=987657, method_id=987658 WHERE id=11;"
                "UPDATE detail_access SET spider_id=987659 WHERE id=10"));
  }
  auto r = search("");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& row = r.json["logs"][0];
  EXPECT_EQ(row["id"], 11);
  for (const char* k : {"uri", "ip", "method", "referer", "ua"}) EXPECT_EQ(row[k], "") << k;
  EXPECT_EQ(r.json["logs"][1]["spider_name"], "");
  EXPECT_EQ(r.json["logs"][1]["is_spider"], 1);
}

TEST_F(LogsTest, DayWithoutDetailFileIsANote) {
  auto r = server_->Get("/api/logs?site_id=1&date=20250306&page=2&size=10");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"date\":\"2025-03-06\",\"total\":0,\"logs\":[],\"note\":\"该日期没有明细数据"
            "（明细按天分文件，默认保留 30 天）\"}\n");
}

// A file that is there but cannot be read is an error, not a quiet day.
TEST_F(LogsTest, UnreadableDetailFileIsAnError) {
  std::filesystem::create_directories(detailPath(detail_, 20250305));  // a directory
  auto r = server_->Get("/api/logs?site_id=1&date=2025-03-05");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.json.contains("note"));
  EXPECT_NE(r.json["error"].get<std::string>(), "");

  testing::WriteFile(detailPath(detail_, 20250304), std::string(8192, 'x'));
  r = server_->Get("/api/logs?site_id=1&date=2025-03-04");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.json["error"].get<std::string>().find("not a database"), std::string::npos) << r.body;
}

TEST_F(LogsTest, AttachFailureIsAnError) {
  // The server keeps its open connections; the path no longer leads to a
  // database, so the detail file's ids cannot be resolved.
  ASSERT_EQ(std::rename(db_.c_str(), (db_ + ".moved").c_str()), 0);
  auto r = search("");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.json.contains("note"));
  EXPECT_NE(r.json["error"].get<std::string>(), "");
  // The message does not reveal where the files are.
  EXPECT_EQ(r.body.find(data_), std::string::npos) << r.body;
}

TEST(AttachFallback, QuotesThePathAsOneLiteral) {
  EXPECT_EQ(attachFallbackSQL("/d/it's.db"), "ATTACH DATABASE '/d/it''s.db' AS sdb");
  // A path written to end the literal names one odd file, nothing more.
  TempDir dir;
  const std::string hostile = dir.File("x.db' AS sdb; ATTACH DATABASE 'y.db");
  {
    auto d = store::Database::Open(hostile);
    ASSERT_TRUE(d) << d.error().message;
    ASSERT_TRUE(d->Exec("CREATE TABLE t(v); INSERT INTO t VALUES(7)"));
  }
  auto d = store::Database::Open(dir.File("other.db"));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Exec(attachFallbackSQL(hostile))) << attachFallbackSQL(hostile);
  auto v = d->QueryValue("SELECT v FROM sdb.t");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<int64_t>(*v), 7);
  EXPECT_FALSE(std::filesystem::exists(dir.File("y.db")));
}

TEST(DayWindow, ClockChangeDaysAreCoveredWhole) {
  ScopedTZ tz("Europe/Berlin");
  // 27 October 2024 has 25 hours in Berlin; 31 March 2024 has 23.
  EXPECT_EQ(dayStart(20241027), 1729980000);
  EXPECT_EQ(dayEnd(20241027), 1730070000);
  EXPECT_EQ(dayEnd(20241027) - dayStart(20241027), 25 * 3600);
  EXPECT_EQ(dayEnd(20240331) - dayStart(20240331), 23 * 3600);
  EXPECT_EQ(dayEnd(20240229), dayStart(20240301));
  EXPECT_EQ(dayEnd(20241231), dayStart(20250101));
  // Out-of-range parts roll over: 30 February 2025 is 2 March.
  EXPECT_EQ(dayStart(20250230), dayStart(20250302));
  EXPECT_EQ(dayEnd(20250230), dayStart(20250303));
}

// The last hour of a 25-hour day is found.
TEST(ClockChange, LastHourOfALongDay) {
  ScopedTZ tz("Europe/Berlin");
  TempDir dir;
  const std::string db = dir.File("main.db"), detail = dir.File("detail");
  testing::LogEntry early, late;
  early.ts = 1729981800;  // 00:30 CEST
  early.uri = "/early";
  late.ts = 1730068200;  // 23:30 CET, 24.5 hours after midnight
  late.uri = "/late";
  testing::ReplayDetail(dir, "a.log", {early, late}, db, detail, "Europe/Berlin");
  DetailServer srv(db, detail, 1730068800);
  auto r = srv.Get("/api/logs?site_id=1&date=2024-10-27");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json["total"], 2);
  EXPECT_EQ(r.json["logs"][0]["uri"], "/late");
  EXPECT_EQ(r.json["logs"][1]["uri"], "/early");
}

}  // namespace
}  // namespace kestrovan::api
