// How single requests change the aggregator's tables (seen through Flush).
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"

namespace kestrovan::agg {
namespace {

using testing::AggTest;
using testing::CountOf;
using testing::IPOf;
using testing::kBaidu;
using testing::kChrome;
using testing::kDay0;
using testing::kIPhone;
using testing::kT0;
using testing::MinuteOf;
using testing::Req;
using testing::URIOf;

// Out-of-range or empty settings take defaults: a slow_time of 0 becomes 1.0 seconds, an empty
// session_mode becomes "day", a negative session_timeout becomes 1800 and a max_slow_rows of 0
// becomes 20000. A new aggregator has no date yet, so Date() reads 0.
TEST_F(AggTest, ConfigDefaults) {
  Aggregator a = Aggregator::New(Config{.site_id = 3,
                                        .slow_time = 0,
                                        .session_mode = "",
                                        .session_timeout = -1,
                                        .max_slow_rows = 0},
                                 rules_, matcher_);
  EXPECT_EQ(a.config().slow_time, 1.0);
  EXPECT_EQ(a.config().session_mode, "day");
  EXPECT_EQ(a.config().session_timeout, 1800);
  EXPECT_EQ(a.config().max_slow_rows, 20000);
  EXPECT_EQ(a.Date(), 0);
}

// Classify derives every per-record decision without feeding anything: the time split into date,
// hour, minute and second, the client IP, the page and crawler flags, device, browser, OS and the
// agent's hash.
TEST_F(AggTest, ClassifyTakesEveryDecision) {
  Aggregator a = Make();
  Req q{.t = kT0 + 37, .ip = "10.0.0.1", .uri = "/a.php?x=1", .ua = kIPhone, .real_ip = "8.8.8.8"};
  model::AccessRecord r = q.Record();
  Classified c = a.Classify(r);
  EXPECT_EQ(c.date, kDay0);
  EXPECT_EQ(c.hour, 10);
  EXPECT_EQ(c.minute, 5);
  EXPECT_EQ(c.second, 37);
  // A non-empty real_ip is taken in place of the connecting IP.
  EXPECT_EQ(c.ip, "8.8.8.8");
  EXPECT_TRUE(c.is_page);
  EXPECT_TRUE(c.is_page_uri);
  EXPECT_FALSE(c.is_spider);
  EXPECT_EQ(c.device, "mobile");
  EXPECT_EQ(c.browser, "Safari");
  EXPECT_EQ(c.os, "iOS");
  EXPECT_EQ(c.ua_hash, hash64(kIPhone));

  r.real_ip.clear();
  r.user_agent = kBaidu;
  r.uri = r.path = "/logo.png";
  for (int i = 0; i < 2; ++i) {  // the second answer comes from the cache
    c = a.Classify(r);
    // With real_ip cleared, the connecting IP is used again.
    EXPECT_EQ(c.ip, "10.0.0.1");
    EXPECT_TRUE(c.is_spider);
    EXPECT_FALSE(c.is_fake);
    // The crawler match gives id 1 with its display name, and the agent is not judged fake.
    EXPECT_EQ(c.spider_id, 1);
    EXPECT_EQ(c.spider_name, "百度");
    EXPECT_FALSE(c.is_page);
    EXPECT_FALSE(c.is_page_uri);
  }
  EXPECT_EQ(a.Date(), 0);  // classifying changes nothing
}

TEST_F(AggTest, MinuteCloseAndReopen) {
  Aggregator a = Make();
  for (const char* ip : {"1.0.0.1", "1.0.0.2", "1.0.0.3"}) Feed(a, {.t = kT0, .ip = ip});
  Feed(a, {.t = kT0 + 60, .ip = "1.0.0.1"});  // 10:06 closes 10:05 with 3 IPs
  Feed(a, {.t = kT0 + 5, .ip = "1.0.0.4"});   // late 10:05: reopened, fresh sets
  Snapshot s = a.Flush();
  ASSERT_NE(MinuteOf(s, 10, 5), nullptr);
  EXPECT_EQ(MinuteOf(s, 10, 5)->ip_count, 4);
  EXPECT_EQ(MinuteOf(s, 10, 5)->uv_count, 4);
  EXPECT_EQ(MinuteOf(s, 10, 5)->request, 4);
  EXPECT_EQ(MinuteOf(s, 10, 6)->ip_count, 1);

  // 10:07 closes the reopened minute (4 carried), another late request
  // reopens it; an IP of both periods counts twice.
  Feed(a, {.t = kT0 + 120, .ip = "1.0.0.1"});
  Feed(a, {.t = kT0 + 6, .ip = "1.0.0.1"});
  s = a.Flush();
  ASSERT_NE(MinuteOf(s, 10, 5), nullptr);
  EXPECT_EQ(MinuteOf(s, 10, 5)->ip_count, 5);
  EXPECT_EQ(MinuteOf(s, 10, 5)->request, 1);
  EXPECT_EQ(MinuteOf(s, 10, 7)->ip_count, 1);
  EXPECT_EQ(MinuteOf(s, 10, 6), nullptr);  // no new traffic
  EXPECT_EQ(s.day_unique_ips, 4);
}

// Each status goes to exactly one column: the six tracked codes have their own, and anything else,
// 301 and 0 included, lands in status_other.
TEST_F(AggTest, MinuteCountersAndStatusColumns) {
  Aggregator a = Make();
  struct Case {
    int status;
    int64_t MinuteDelta::*column;
  } cases[] = {{200, &MinuteDelta::status_200},   {404, &MinuteDelta::status_404},
               {499, &MinuteDelta::status_499},   {500, &MinuteDelta::status_500},
               {502, &MinuteDelta::status_502},   {504, &MinuteDelta::status_504},
               {301, &MinuteDelta::status_other}, {0, &MinuteDelta::status_other}};
  for (const auto& c : cases) {
    Feed(a, {.status = c.status});
    Snapshot s = a.Flush();
    // Flushing after each request leaves one minute row holding only that request, so the columns
    // must sum to 1.
    ASSERT_EQ(s.minutes.size(), 1u);
    const MinuteDelta& d = s.minutes[0];
    int64_t total = d.status_200 + d.status_404 + d.status_499 + d.status_500 + d.status_502 +
                    d.status_504 + d.status_other;
    EXPECT_EQ(total, 1) << c.status;
    EXPECT_EQ(d.*c.column, 1) << c.status;
  }
  // Three mixed requests share one flush: an iPhone POST taking 0.5 s, a crawler's lower-case GET
  // of a stylesheet taking 2.0 s, and a gzip record with an empty agent.
  Feed(a, {.ua = kIPhone, .take = 0.5, .method = "POST"});
  Feed(a, {.uri = "/s.css", .ua = kBaidu, .take = 2.0, .method = "get"});
  model::AccessRecord gz = Req{.ua = ""}.Record();
  gz.is_gzip = true;
  a.FeedClassified(gz, a.Classify(gz));
  Snapshot s = a.Flush();
  const MinuteDelta& d = s.minutes.at(0);
  EXPECT_EQ(d.request, 3);
  EXPECT_EQ(d.page_req, 2);
  // Each request adds 100 sent and 10 received bytes, so three give 300 and 30.
  EXPECT_EQ(d.sent_bytes, 300);
  EXPECT_EQ(d.recv_bytes, 30);
  // 0.5 + 2.0 leaves 0.01, which is the gzip record's default take.
  EXPECT_DOUBLE_EQ(d.take_sum, 2.51);
  EXPECT_EQ(d.take_count, 3);
  EXPECT_DOUBLE_EQ(d.take_max, 2.0);
  EXPECT_EQ(d.method_get, 1);  // "get" is not "GET"
  EXPECT_EQ(d.method_post, 1);
  EXPECT_EQ(d.gzip, 1);
  EXPECT_EQ(d.pc, 1);  // the crawler's agent is "pc", the empty one "other"
  EXPECT_EQ(d.mobile, 1);
  EXPECT_EQ(d.spider, 1);
  EXPECT_EQ(d.fake, 0);
  // Only the 2.0 s request reaches the 1.0 s threshold.
  EXPECT_EQ(d.slow, 1);
  EXPECT_EQ(d.sec_req, 3);
  EXPECT_EQ(d.date, kDay0);
  EXPECT_EQ(d.site_id, 7);
}

TEST_F(AggTest, SlowTieAndCap) {
  Aggregator a = Make(Config{.max_slow_rows = 2});
  Feed(a, {.take = 0.999});
  Feed(a, {.uri = "/one", .take = 1.0});  // a tie is slow
  Feed(a, {.uri = "/two", .ua = kBaidu, .take = 3.0});
  Feed(a, {.uri = "/three", .take = 4.0});  // at the cap: counted, not listed
  Snapshot s = a.Flush();
  ASSERT_EQ(s.slow.size(), 2u);
  EXPECT_EQ(s.slow[0].uri, "/one");
  EXPECT_EQ(s.slow[0].date, kDay0);
  EXPECT_EQ(s.slow[0].ip, "1.1.1.1");
  EXPECT_EQ(s.slow[0].method, "GET");
  EXPECT_EQ(s.slow[0].take, 1.0);
  EXPECT_EQ(s.slow[0].time, kT0);
  EXPECT_FALSE(s.slow[0].spider);
  // The crawler's slow row carries its spider flag and id.
  EXPECT_TRUE(s.slow[1].spider);
  EXPECT_EQ(s.slow[1].spider_id, 1);
  EXPECT_EQ(s.minutes.at(0).slow, 3);
  EXPECT_EQ(s.day_totals.slow_count, 3);
  // The cap is per flush interval.
  Feed(a, {.uri = "/four", .take = 5.0});
  s = a.Flush();
  ASSERT_EQ(s.slow.size(), 1u);
  EXPECT_EQ(s.slow[0].uri, "/four");
}

// A URI counts as ok for statuses 200 through 399 and as an error otherwise. Only 404 adds a
// missing-path row, keyed by the path without its query string.
TEST_F(AggTest, URIStatusClassesAndMissingPaths) {
  struct Case {
    int status;
    bool ok;
    bool missing;
  } cases[] = {{200, true, false},  {399, true, false}, {199, false, false},
               {400, false, false}, {404, false, true}, {410, false, false}};
  for (const auto& c : cases) {
    // A fresh aggregator per case keeps one case's counts out of the next.
    Aggregator a = Make();
    Feed(a, {.uri = "/p?q=1", .status = c.status});
    Snapshot s = a.Flush();
    const URIDimDelta* u = URIOf(s, "/p?q=1");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->status_ok, c.ok ? 1 : 0) << c.status;
    EXPECT_EQ(u->status_err, c.ok ? 0 : 1) << c.status;
    EXPECT_EQ(s.missing.size(), c.missing ? 1u : 0u) << c.status;
    if (c.missing) {
      EXPECT_EQ(s.missing[0].path, "/p");  // the path, without the query
      EXPECT_EQ(s.missing[0].status, 404);
      EXPECT_EQ(s.missing[0].count, 1);
    }
  }
}

// Two requests come from one IP. The first is a crawler at kT0 + 1 with a referer; the second is a
// browser stamped one second earlier. Each table shows how it merges the pair.
TEST_F(AggTest, TablesOfOneRequest) {
  Aggregator a = Make();
  Feed(a, {.t = kT0 + 1,
           .ip = "2.2.2.2",
           .uri = "/a",
           .ua = kBaidu,
           .take = 0.2,
           .referer = "https://r.example/"});
  Feed(a, {.t = kT0, .ip = "2.2.2.2", .uri = "/b", .ua = kChrome, .take = 0.4});
  Snapshot s = a.Flush();
  const IPDimSnap* ip = IPOf(s, "2.2.2.2");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->request, 2);
  EXPECT_EQ(ip->page_req, 2);
  EXPECT_EQ(ip->spider, 1);
  EXPECT_EQ(ip->spider_id, 1);
  EXPECT_EQ(ip->first_time, kT0 + 1);  // the first seen, not the earliest
  // The second request, fed later but stamped earlier, lowers neither time.
  EXPECT_EQ(ip->last_time, kT0 + 1);
  EXPECT_EQ(ip->ua_count, 2);
  EXPECT_EQ(ip->uri_count, 2);
  // The IP keeps the agent of its latest request.
  EXPECT_EQ(ip->ua, kChrome);
  EXPECT_EQ(ip->sent_bytes, 200);
  EXPECT_EQ(ip->recv_bytes, 20);

  const URIDimDelta* u = URIOf(s, "/a");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->spider_req, 1);
  EXPECT_EQ(u->unique_ip, 1);
  EXPECT_EQ(u->last_time, kT0 + 1);
  EXPECT_DOUBLE_EQ(u->take_sum, 0.2);

  // The request without a referer forms a referer row of its own, so there are two.
  ASSERT_EQ(s.referers.size(), 2u);
  auto ref = std::find_if(s.referers.begin(), s.referers.end(),
                          [](const RefDimDelta& r) { return r.referer == "https://r.example/"; });
  ASSERT_NE(ref, s.referers.end());
  EXPECT_EQ(ref->spider, 1);
  EXPECT_EQ(ref->sent_bytes, 100);

  ASSERT_EQ(s.spiders.size(), 1u);
  EXPECT_EQ(s.spiders[0].spider_id, 1);
  EXPECT_EQ(s.spiders[0].name, "百度");
  EXPECT_EQ(s.spiders[0].total, 1);
  // hours is indexed by hour of day, and the crawler's request fell in hour 10.
  EXPECT_EQ(s.spiders[0].hours[10], 1);

  EXPECT_EQ(CountOf(s.status, 200), 2);
  EXPECT_EQ(CountOf(s.methods, std::string("GET")), 2);
  EXPECT_EQ(CountOf(s.uas, std::string(kBaidu)), 1);
  EXPECT_EQ(CountOf(s.browsers, std::string("Chrome")), 1);
  // The crawler's agent has no recognised browser, so it counts as unknown.
  EXPECT_EQ(CountOf(s.browsers, std::string("unknown")), 1);
  EXPECT_EQ(CountOf(s.oses, std::string("Windows 10")), 1);
  EXPECT_EQ(s.day_unique_uris, 2);
}

// Status and method tallies count page requests only, so the filtered 404 appears in neither.
// request and sent_bytes cover all five requests: 5 × 100 = 500. PV takes only page URIs from
// non-crawlers, which leaves / and /x.
TEST_F(AggTest, TotalsCountPagesStatusAndPV) {
  Aggregator a = Make();
  Feed(a, {.uri = "/"});                              // page, PV
  Feed(a, {.uri = "/x", .status = 301});              // page, other status
  Feed(a, {.uri = "/app.js", .status = 404});         // filtered out
  Feed(a, {.uri = "/", .ua = kBaidu});                // crawler page: no PV
  Feed(a, {.uri = "/api/d.json", .method = "POST"});  // page request, not a page URI
  Snapshot s = a.Flush();
  const Totals& t = s.day_totals;
  EXPECT_EQ(t.request, 5);
  EXPECT_EQ(t.page_request, 4);
  EXPECT_EQ(t.filtered_out, 1);
  EXPECT_EQ(t.pv, 2);
  EXPECT_EQ(t.spider_req, 1);
  EXPECT_EQ(t.status.at(200), 3);
  EXPECT_EQ(t.status_others, 1);
  EXPECT_FALSE(t.status.contains(404));  // not a page request
  EXPECT_EQ(t.methods.at("GET"), 3);
  EXPECT_EQ(t.methods.at("POST"), 1);
  EXPECT_EQ(t.sent_bytes, 500);
  EXPECT_EQ(t.parse_errors, 0);
  EXPECT_EQ(s.run_totals.request, 5);
}

// A crawler's page request joins the day and minute unique sets and opens a session; page_request
// counts it too.
TEST_F(AggTest, CrawlerPageCountsUniquesButNotPV) {
  Aggregator a = Make();
  Feed(a, {.ip = "3.3.3.3", .uri = "/news/1", .ua = kBaidu});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.day_unique_ips, 1);
  EXPECT_EQ(s.day_unique_uvs, 1);
  EXPECT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(MinuteOf(s, 10, 5)->ip_count, 1);
  EXPECT_EQ(MinuteOf(s, 10, 5)->uv_count, 1);
  EXPECT_EQ(s.day_totals.pv, 0);
  EXPECT_EQ(s.day_totals.page_request, 1);
}

// A static file with a referer still updates the URI, IP, referer and status tables and the
// minute's request count.
TEST_F(AggTest, StaticRequestChangesNoUniqueSet) {
  Aggregator a = Make();
  Feed(a, {.ip = "4.4.4.4", .uri = "/img/a.png", .referer = "https://x/"});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.day_unique_ips, 0);
  EXPECT_EQ(s.day_unique_uvs, 0);
  EXPECT_TRUE(s.sessions.empty());
  EXPECT_EQ(MinuteOf(s, 10, 5)->ip_count, 0);
  EXPECT_EQ(MinuteOf(s, 10, 5)->request, 1);
  EXPECT_EQ(s.day_totals.request, 1);
  EXPECT_NE(URIOf(s, "/img/a.png"), nullptr);
  EXPECT_NE(IPOf(s, "4.4.4.4"), nullptr);
  EXPECT_EQ(s.referers.size(), 1u);
  EXPECT_EQ(CountOf(s.status, 200), 1);
}

// A visitor is the pair of IP and agent: one IP with two agents gives one unique IP but two
// visitors and two sessions. The repeated Chrome request adds neither.
TEST_F(AggTest, OneIPTwoAgentsIsTwoVisitors) {
  Aggregator a = Make();
  Feed(a, {.ip = "5.5.5.5", .ua = kChrome});
  Feed(a, {.ip = "5.5.5.5", .ua = kIPhone});
  Feed(a, {.ip = "5.5.5.5", .ua = kChrome});
  Snapshot s = a.Flush();
  EXPECT_EQ(MinuteOf(s, 10, 5)->ip_count, 1);
  EXPECT_EQ(MinuteOf(s, 10, 5)->uv_count, 2);
  EXPECT_EQ(s.day_unique_ips, 1);
  EXPECT_EQ(s.day_unique_uvs, 2);
  EXPECT_EQ(s.sessions.size(), 2u);
}

// Both modes see the same four requests. Day mode keys a visit by agent, IP and day and keeps it
// open all day. Interval mode keys by agent and IP and restarts after the 1801 s gap, so its
// session holds only /third.
TEST_F(AggTest, SessionsInDayAndIntervalMode) {
  const int64_t t = kT0;
  for (const char* mode : {"day", "interval"}) {
    Aggregator a = Make(Config{.session_mode = mode});
    Feed(a, {.t = t, .uri = "/in", .referer = "https://ref/"});
    Feed(a, {.t = t + 1800, .uri = "/second"});
    Feed(a, {.t = t + 3601, .uri = "/third"});  // 1801 s after the last: restarts
    Feed(a, {.t = t + 3601, .uri = "/x.css"});  // no page URI: no session change
    Snapshot s = a.Flush();
    ASSERT_EQ(s.sessions.size(), 1u) << mode;
    const SessionSnap& x = s.sessions[0];
    const bool interval = std::string(mode) == "interval";
    EXPECT_EQ(x.key,
              interval ? hashKey({kChrome, "1.1.1.1"}) : hashKey({kChrome, "1.1.1.1", "20240310"}));
    EXPECT_EQ(x.request, interval ? 1 : 3) << mode;
    EXPECT_EQ(x.start_time, interval ? t + 3601 : t) << mode;
    EXPECT_EQ(x.end_time, t + 3601);
    EXPECT_EQ(x.in_uri, interval ? "/third" : "/in") << mode;
    EXPECT_EQ(x.last_uri, "/third");
    EXPECT_EQ(x.referer, "https://ref/");  // identity fields stay from creation
    EXPECT_EQ(x.ip, "1.1.1.1");
    EXPECT_EQ(x.ua, kChrome);
    EXPECT_EQ(x.date, kDay0);
    EXPECT_EQ(x.device, "pc");
    EXPECT_EQ(x.browser, "Chrome");
  }
}

// Interval mode: a visit goes on through an idle gap of up to the timeout,
// the timeout itself included, and starts anew after a longer one.
TEST_F(AggTest, IntervalVisitRestartsOnlyAfterMoreThanTheTimeout) {
  const struct {
    int64_t gap;
    bool restarted;
  } cases[] = {{1, false}, {1799, false}, {1800, false}, {1801, true}, {7200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    Aggregator a = Make(Config{.session_mode = "interval", .session_timeout = 1800});
    Feed(a, {.t = kT0, .uri = "/in"});
    Feed(a, {.t = kT0 + c.gap, .uri = "/next"});
    const Snapshot s = a.Flush();
    ASSERT_EQ(s.sessions.size(), 1u);
    const SessionSnap& x = s.sessions[0];
    // After a restart, the earlier request is gone from request, start_time and in_uri.
    EXPECT_EQ(x.restarted, c.restarted);
    EXPECT_EQ(x.request, c.restarted ? 1 : 2);
    EXPECT_EQ(x.start_time, c.restarted ? kT0 + c.gap : kT0);
    EXPECT_EQ(x.in_uri, c.restarted ? "/next" : "/in");
  }
}

// Agent, referer, session and missing-path texts are cut to their first 512 bytes, but identity
// uses the full text. Two agents sharing a 512-byte prefix become one uas entry of count 2, yet
// they remain two agents for the IP, two visitors and two sessions.
TEST_F(AggTest, LongTextsAreCutTo512Bytes) {
  Aggregator a = Make();
  const std::string prefix(512, 'u');
  const std::string ua1 = prefix + std::string(88, 'a');
  const std::string ua2 = prefix + std::string(10, 'b');
  const std::string long_uri = "/" + std::string(600, 'p');
  const std::string long_ref = "https://" + std::string(700, 'r');
  Feed(a, {.uri = long_uri, .ua = ua1, .referer = long_ref});
  Feed(a, {.uri = long_uri, .status = 404, .ua = ua2});
  Snapshot s = a.Flush();
  ASSERT_EQ(s.uas.size(), 1u);
  EXPECT_EQ(s.uas[0].first, prefix);
  EXPECT_EQ(s.uas[0].second, 2);
  EXPECT_EQ(IPOf(s, "1.1.1.1")->ua, prefix);
  EXPECT_EQ(IPOf(s, "1.1.1.1")->ua_count, 2);  // the full agents differ
  EXPECT_NE(URIOf(s, long_uri), nullptr);      // the URI key stays whole
  ASSERT_EQ(s.sessions.size(), 2u);            // two visitors: full agents differ
  for (const SessionSnap& x : s.sessions) {
    EXPECT_EQ(x.ua, prefix);
    EXPECT_EQ(x.in_uri, long_uri.substr(0, 512));
  }
  EXPECT_EQ(s.day_unique_uvs, 2);
  auto ref = std::find_if(s.referers.begin(), s.referers.end(),
                          [](const RefDimDelta& r) { return !r.referer.empty(); });
  ASSERT_NE(ref, s.referers.end());
  EXPECT_EQ(ref->referer, long_ref.substr(0, 512));
  ASSERT_EQ(s.missing.size(), 1u);
  // The 601-byte path is cut to 512 bytes here as well.
  EXPECT_EQ(s.missing[0].path, long_uri.substr(0, 512));
}

TEST_F(AggTest, HintsThatDoNotFitTheRecordAreNotTrusted) {
  // A classification carrying another agent's hash or a browser of its own
  // still counts the record's agent, browser and OS.
  Aggregator a = Make();
  Feed(a, {.ua = kChrome});
  model::AccessRecord r = Req{.ua = kIPhone}.Record();
  Classified c = a.Classify(r);
  c.ua_hash = hash64(kChrome);
  c.browser = "Other";
  a.FeedClassified(r, c);
  Snapshot s = a.Flush();
  // The forged Chrome hash does not redirect the iPhone record's count: each agent text is counted
  // once, and the OS follows the record, giving iOS. The hinted browser "Other" is what the
  // browser table shows.
  EXPECT_EQ(CountOf(s.uas, std::string(kChrome)), 1);
  EXPECT_EQ(CountOf(s.uas, std::string(kIPhone)), 1);
  EXPECT_EQ(CountOf(s.browsers, std::string("Chrome")), 1);
  EXPECT_EQ(CountOf(s.browsers, std::string("Other")), 1);
  EXPECT_EQ(CountOf(s.oses, std::string("Windows 10")), 1);
  EXPECT_EQ(CountOf(s.oses, std::string("iOS")), 1);
}

// One IP switches agent on every request for three rounds, and each classification must match its
// own agent, not the one seen before for the IP.
TEST_F(AggTest, ClientsThatChangeAgentAreClassifiedAfresh) {
  Aggregator a = Make();
  for (int round = 0; round < 3; ++round) {
    for (const char* ua : {kChrome, kChrome, kBaidu, kIPhone, ""}) {
      Classified c = Feed(a, {.ip = "7.7.7.7", .ua = ua});
      EXPECT_EQ(c.is_spider, ua == kBaidu) << ua;
      EXPECT_EQ(c.ua_hash, hash64(ua)) << ua;
      EXPECT_EQ(c.browser, ua == kChrome ? "Chrome" : ua == kIPhone ? "Safari" : "unknown") << ua;
      // Any non-empty agent other than the iPhone's, the crawler's included, reads as pc; the
      // empty agent reads as other.
      EXPECT_EQ(c.device, ua == kIPhone ? "mobile" : *ua ? "pc" : "other") << ua;
    }
  }
  Snapshot s = a.Flush();
  // The empty agent still forms a visitor with the IP, so Chrome, crawler, iPhone and empty give
  // four sessions, and ua_count counts four agents.
  EXPECT_EQ(s.sessions.size(), 4u);
  EXPECT_EQ(IPOf(s, "7.7.7.7")->ua_count, 4);
  EXPECT_EQ(IPOf(s, "7.7.7.7")->ua, kIPhone);  // the last non-empty agent
}

// After a feed, the URI has a remembered entry, and a later Classify of the same URI takes its
// page answers from that entry.
TEST_F(AggTest, RememberedRuleAnswersFitTheRecord) {
  Aggregator a = Make();
  Feed(a, {.uri = "/img/a.png"});
  Classified c = a.Classify(Req{.uri = "/img/a.png"}.Record());  // from the URI's entry
  EXPECT_FALSE(c.is_page);
  EXPECT_FALSE(c.is_page_uri);
  EXPECT_NE(c.uri_entry, nullptr);
  // A record whose path is not its URI's is asked about its own path.
  model::AccessRecord odd = Req{.uri = "/img/a.png"}.Record();
  // is_page follows the record's own extension-less path, while is_page_uri still follows the URI.
  odd.path = "/img/a";
  c = a.Classify(odd);
  EXPECT_TRUE(c.is_page);
  EXPECT_FALSE(c.is_page_uri);
}

// A hint's URI entry is used only by the aggregator and day that produced it; otherwise the
// receiver looks the URI up itself.
TEST_F(AggTest, EntryHintsStayWithTheirAggregatorAndDay) {
  Aggregator a = Make();
  Aggregator b = Make();
  Feed(a, {.uri = "/p"});
  Feed(b, {.uri = "/p"});
  model::AccessRecord r = Req{.uri = "/p"}.Record();
  Classified from_a = a.Classify(r);
  b.FeedClassified(r, from_a);  // a's hint is not b's entry
  EXPECT_EQ(URIOf(a.Flush(), "/p")->request, 1);
  // b counts both requests in its own entry for /p, so a's hint did not divert one.
  EXPECT_EQ(URIOf(b.Flush(), "/p")->request, 2);
  // A hint taken before a day roll is not used after it.
  Classified before = a.Classify(r);
  // After rolling away and back, the old hint must not point into the day's tables: /p counts 1
  // and is the day's only URI.
  a.RollDate(20240311);
  a.RollDate(kDay0);
  a.FeedClassified(r, before);
  Snapshot s = a.Flush();
  EXPECT_EQ(URIOf(s, "/p")->request, 1);
  EXPECT_EQ(s.day_unique_uris, 1);
}

// Twenty methods and thirty statuses, spread evenly over 60 requests, give 3 per method and 2 per
// status. None of the codes 100 to 129 has a named day total, so all 60 land in status_others.
TEST_F(AggTest, ManyMethodsAndStatuses) {
  Aggregator a = Make();
  for (int i = 0; i < 60; ++i)
    Feed(a, {.status = 100 + i % 30, .method = "M" + std::to_string(i % 20)});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.methods.size(), 20u);
  EXPECT_EQ(s.status.size(), 30u);
  for (const auto& [m, n] : s.methods) EXPECT_EQ(n, 3) << m;
  for (const auto& [code, n] : s.status) EXPECT_EQ(n, 2) << code;
  EXPECT_EQ(s.day_totals.methods.size(), 20u);
  EXPECT_EQ(s.day_totals.status_others, 60);
}

// Out-of-range time fields are clamped: hour 99 becomes 23 and minute -3 becomes 0. The record
// still counts as one visitor.
TEST_F(AggTest, ClassifiedFromOutsideIsKeptInRange) {
  // A hand-made classification (no hash, fields out of range) is accepted.
  Aggregator a = Make();
  model::AccessRecord r = Req{}.Record();
  Classified c;
  c.date = kDay0;
  c.hour = 99;
  c.minute = -3;
  c.second = 75;
  c.ip = "9.9.9.9";
  c.is_page_uri = true;
  c.device = "pc";
  c.browser = "Chrome";
  c.os = "Windows";
  a.FeedClassified(r, c);
  Snapshot s = a.Flush();
  ASSERT_EQ(s.minutes.size(), 1u);
  EXPECT_EQ(s.minutes[0].hour, 23);
  EXPECT_EQ(s.minutes[0].minute, 0);
  EXPECT_EQ(s.day_unique_uvs, 1);
}

}  // namespace
}  // namespace kestrovan::agg
