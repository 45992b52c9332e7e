// The same log replayed with the SQLite detail files, with one ClickHouse
// server and with a Distributed table over two shards: /api/logs,
// /api/realtime and /api/export answer byte for byte the same.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "ch_fixture.h"
#include "support/clickhouse.h"

namespace kestrovan::testing {
namespace {

// A log of the minutes before the fixture's clock (so realtime sees it), of
// the day before, and of texts that try every filter's edges.
std::string edgeLog() {
  // Rows dated the day before kDay exercise the date filter: they must show up only when the
  // request asks for that day.
  const int yesterday = cal::AddDays(kDay, -1);
  const std::string uas[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "curl/8.0 with, comma"};
  // The paths hold percent signs, underscores, quotes, commas, backslashes, a pipe, an equals sign
  // and percent-encoded non-ASCII text, each special to some filter, pattern or export format.
  const std::string paths[] = {"/",
                               "/about",
                               "/Login.php?next=%2F",
                               "/a_b",
                               "/100%25",
                               "/x,y'z",
                               "/%E4%BD%A0%E5%A5%BD",
                               "/=cmd|calc",
                               "/back\\sl",
                               "/style.css",
                               "/missing"};
  const int statuses[] = {200, 200, 301, 404, 500, 200};
  std::string s;
  for (int i = 0; i < 400; ++i) {
    // With integer division, i=0 gives 12:21:00 and i=399 gives 399*480/400 = 478 seconds later,
    // 12:28:58, so every row falls before the install's clock of 12:30.
    const int64_t t = DayTime(kDay, 12, 21) + i * 480 / 400;  // 12:21 .. 12:29, with ties
    // The octets cycle with periods 3, 7 and 11, so addresses repeat and a prefix such as 10.0.
    // matches many rows.
    const std::string ip = fmt::format("10.{}.{}.{}", i % 3, i % 7, i % 11);
    // The periods differ (11 paths, 6 statuses, 5 for the referer, 4 agents), so combinations vary
    // from row to row; only rows with i a multiple of 5 carry a referer.
    s += LogLine(t, ip, paths[i % 11], statuses[i % 6], i % 5 ? "-" : "https://ref.example/p?q=1",
                 uas[i % 4]);
    s += "\n";
  }
  for (int i = 0; i < 30; ++i) {
    // Thirty more rows, one per minute from 09:00 on the day before, bring the total to 430.
    s += LogLine(DayTime(yesterday, 9, i), "110.0.3." + std::to_string(i), paths[i % 11]) + "\n";
  }
  return s;
}

// One installation: the log replayed into its own main database with a
// detail store ("" for the SQLite files), a server on it, logged in.
class Install {
 public:
  // Fixes the clock at 12:30 on kDay, replays the log under TZ=UTC into this install's own
  // directory, starts a server on the result and logs in, keeping the token for Get.
  Install(const std::string& log, std::string store) : store_(std::move(store)) {
    clock_.store(DayTime(kDay, 12, 30));
    const std::string file = dir_.File("access.log");
    WriteFile(file, log);
    std::vector<std::string> args = {"replay",  "-db",   dir_.File("main.db"),
                                     "-detail", "-site", "example.com"};
    // An empty store omits -detail-store, so the replay writes the SQLite detail files.
    if (!store_.empty()) {
      args.push_back("-detail-store");
      args.push_back(store_);
    }
    args.push_back(file);
    auto r = RunKestrovan(args, {"TZ=UTC"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    server_ = std::make_unique<RunningServer>(dir_.File("main.db"), dir_.path(), &clock_, nullptr,
                                              nullptr,
                                              [this](api::Options& o) { o.detail_store = store_; });
    // If the server did not start, the constructor returns here with port_ still -1 and token_
    // empty.
    if (!server_->Ok()) return;
    port_ = server_->port();
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post("/api/password", Json{{"password", kPassword}}.dump(), "application/json");
    Reply login = ReplyOf(res, "login");
    EXPECT_EQ(login.status, 200) << login.body;
    // A reply that is not a JSON object leaves token_ empty, so later requests carry an empty
    // cookie value.
    if (login.json.is_object()) token_ = login.json.value("token", "");
  }

  Reply Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    // Every request sends the login token as the kv_token cookie.
    return ReplyOf(c.Get(path, {{"Cookie", "kv_token=" + token_}}), path);
  }
  const std::string& store() const { return store_; }

 private:
  TempDir dir_;
  std::string store_;
  std::atomic<int64_t> clock_{0};
  // Declared after dir_, store_ and clock_, so it is destroyed first, while the files, the store
  // name read by its option lambda and the clock it points to still exist.
  std::unique_ptr<RunningServer> server_;
  int port_ = -1;
  std::string token_;
};

using SameReplies = chstore::testutil::ClickHouseSuite<2>;

TEST_F(SameReplies, LogsRealtimeAndExportOnOneAndTwoShards) {
  const std::string log = edgeLog();
  Install sqlite(log, "");
  // Each install gets its own database on the cluster: same_one through the single-node URL, and
  // same_two through the Distributed table over both shards.
  Install one(log, cluster->URL("same_one"));
  Install two(log, cluster->ClusterURL("same_two"));

  // Both shards hold rows, and together all of them.
  const int64_t on0 = std::stoll(cluster->Query("SELECT count() FROM same_two.requests_local", 0));
  const int64_t on1 = std::stoll(cluster->Query("SELECT count() FROM same_two.requests_local", 1));
  EXPECT_GT(on0, 0);
  EXPECT_GT(on1, 0);
  EXPECT_EQ(on0 + on1, 430);

  const std::string day = "&date=" + cal::DateText(kDay);
  const std::string yesterday = "&date=" + cal::DateText(cal::AddDays(kDay, -1));
  // Besides plain queries, the list includes a page past the end, an oversized page size, filters
  // padded with spaces, a non-numeric status, a lowercase method, another site, a site with no
  // data and a date with no data. Error replies are compared like the rest.
  const std::string paths[] = {
      "/api/logs?site_id=1" + day,
      "/api/logs?site_id=1" + day + "&page=3&size=17",
      "/api/logs?site_id=1" + day + "&size=2000",
      "/api/logs?site_id=1" + day + "&page=1000",
      "/api/logs?site_id=1" + day + "&uri=login",
      "/api/logs?site_id=1" + day + "&uri=a_b",
      "/api/logs?site_id=1" + day + "&uri=100%25",
      "/api/logs?site_id=1" + day + "&uri=%5C",
      "/api/logs?site_id=1" + day + "&uri=%E4%BD%A0",
      "/api/logs?site_id=1" + day + "&uri=%27%20OR%201%3D1",
      "/api/logs?site_id=1" + day + "&ip=10.0.",
      "/api/logs?site_id=1" + day + "&ip=10.1.3",
      "/api/logs?site_id=1" + day + "&status=404",
      "/api/logs?site_id=1" + day + "&status=%20301%20",
      "/api/logs?site_id=1" + day + "&status=abc",
      "/api/logs?site_id=1" + day + "&method=GET",
      "/api/logs?site_id=1" + day + "&method=get",
      "/api/logs?site_id=1" + day + "&device=mobile",
      "/api/logs?site_id=1" + day + "&only_page=1&spider=0",
      "/api/logs?site_id=1" + day + "&spider=1",
      "/api/logs?site_id=1" + day + "&min_take=1",
      "/api/logs?site_id=2" + day,
      "/api/logs?site_id=1" + yesterday,
      "/api/logs?site_id=1&date=2020-01-01",
      "/api/realtime",
      "/api/realtime?window=10",
      "/api/realtime?window=120",
      "/api/realtime?window=100000000",
      "/api/export?kind=logs&site_id=1" + day,
      "/api/export?kind=logs&site_id=1" + day + "&limit=7",
      "/api/export?kind=logs&site_id=1" + day + "&uri=about&status=200&spider=0",
      "/api/export?kind=logs&site_id=1" + day + "&ip=10.2&only_page=1",
      "/api/export?kind=logs&site_id=1" + yesterday,
      "/api/export?kind=logs&site_id=1&date=2020-01-01",
      "/api/export?kind=logs&site_id=9" + day,
  };
  for (const std::string& p : paths) {
    const Reply want = sqlite.Get(p);
    // The SQLite reply is the reference; both ClickHouse installs must match its status, body and
    // Content-Disposition header.
    for (Install* got_from : {&one, &two}) {
      const Reply got = got_from->Get(p);
      EXPECT_EQ(got.status, want.status) << p << " (" << got_from->store() << "): " << got.body;
      EXPECT_EQ(got.body, want.body) << p << " (" << got_from->store() << ")";
      EXPECT_EQ(got.Header("Content-Disposition"), want.Header("Content-Disposition")) << p;
    }
  }
  // The comparison compared rows: the day is not empty, the realtime
  // window saw requests.
  EXPECT_EQ(sqlite.Get(paths[0]).json["total"], 400);
  // The default realtime window, counted back from the 12:30 clock, must reach some of the
  // requests between 12:21 and 12:28.
  EXPECT_GT(sqlite.Get("/api/realtime").json["active_request"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace kestrovan::testing
