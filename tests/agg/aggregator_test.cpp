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

TEST_F(AggTest, ConfigDefaults) {
  Aggregator a = Aggregator::New(Config{.SiteID = 3, .SlowTime = 0, .SessionMode = "",
                                        .SessionTimeout = -1, .MaxSlowRows = 0},
                                 rules_, matcher_);
  EXPECT_EQ(a.config().SlowTime, 1.0);
  EXPECT_EQ(a.config().SessionMode, "day");
  EXPECT_EQ(a.config().SessionTimeout, 1800);
  EXPECT_EQ(a.config().MaxSlowRows, 20000);
  EXPECT_EQ(a.Date(), 0);
}

TEST_F(AggTest, ClassifyTakesEveryDecision) {
  Aggregator a = Make();
  Req q{.t = kT0 + 37, .ip = "10.0.0.1", .uri = "/a.php?x=1", .ua = kIPhone, .realIP = "8.8.8.8"};
  model::AccessRecord r = q.Record();
  Classified c = a.Classify(r);
  EXPECT_EQ(c.Date, kDay0);
  EXPECT_EQ(c.Hour, 10);
  EXPECT_EQ(c.Minute, 5);
  EXPECT_EQ(c.Second, 37);
  EXPECT_EQ(c.IP, "8.8.8.8");
  EXPECT_TRUE(c.IsPage);
  EXPECT_TRUE(c.IsPageURI);
  EXPECT_FALSE(c.IsSpider);
  EXPECT_EQ(c.Device, "mobile");
  EXPECT_EQ(c.Browser, "Safari");
  EXPECT_EQ(c.OS, "iOS");
  EXPECT_EQ(c.UAHash, hash64(kIPhone));

  r.RealIP.clear();
  r.UserAgent = kBaidu;
  r.URI = r.Path = "/logo.png";
  for (int i = 0; i < 2; ++i) {  // the second answer comes from the cache
    c = a.Classify(r);
    EXPECT_EQ(c.IP, "10.0.0.1");
    EXPECT_TRUE(c.IsSpider);
    EXPECT_FALSE(c.IsFake);
    EXPECT_EQ(c.SpiderID, 1);
    EXPECT_EQ(c.SpiderName, "百度");
    EXPECT_FALSE(c.IsPage);
    EXPECT_FALSE(c.IsPageURI);
  }
  EXPECT_EQ(a.Date(), 0);  // classifying changes nothing
}

TEST_F(AggTest, MinuteCloseAndReopen) {
  Aggregator a = Make();
  for (const char* ip : {"1.0.0.1", "1.0.0.2", "1.0.0.3"}) Feed(a, {.t = kT0, .ip = ip});
  Feed(a, {.t = kT0 + 60, .ip = "1.0.0.1"});   // 10:06 closes 10:05 with 3 IPs
  Feed(a, {.t = kT0 + 5, .ip = "1.0.0.4"});    // late 10:05: reopened, fresh sets
  Snapshot s = a.Flush();
  ASSERT_NE(MinuteOf(s, 10, 5), nullptr);
  EXPECT_EQ(MinuteOf(s, 10, 5)->IPCount, 4);
  EXPECT_EQ(MinuteOf(s, 10, 5)->UVCount, 4);
  EXPECT_EQ(MinuteOf(s, 10, 5)->Request, 4);
  EXPECT_EQ(MinuteOf(s, 10, 6)->IPCount, 1);

  // 10:07 closes the reopened minute (4 carried), another late request
  // reopens it; an IP of both periods counts twice.
  Feed(a, {.t = kT0 + 120, .ip = "1.0.0.1"});
  Feed(a, {.t = kT0 + 6, .ip = "1.0.0.1"});
  s = a.Flush();
  ASSERT_NE(MinuteOf(s, 10, 5), nullptr);
  EXPECT_EQ(MinuteOf(s, 10, 5)->IPCount, 5);
  EXPECT_EQ(MinuteOf(s, 10, 5)->Request, 1);
  EXPECT_EQ(MinuteOf(s, 10, 7)->IPCount, 1);
  EXPECT_EQ(MinuteOf(s, 10, 6), nullptr);  // no new traffic
  EXPECT_EQ(s.DayUniqueIPs, 4);
}

TEST_F(AggTest, MinuteCountersAndStatusColumns) {
  Aggregator a = Make();
  struct Case {
    int status;
    int64_t MinuteDelta::*column;
  } cases[] = {{200, &MinuteDelta::Status200}, {404, &MinuteDelta::Status404},
               {499, &MinuteDelta::Status499}, {500, &MinuteDelta::Status500},
               {502, &MinuteDelta::Status502}, {504, &MinuteDelta::Status504},
               {301, &MinuteDelta::StatusOther}, {0, &MinuteDelta::StatusOther}};
  for (const auto& c : cases) {
    Feed(a, {.status = c.status});
    Snapshot s = a.Flush();
    ASSERT_EQ(s.Minutes.size(), 1u);
    const MinuteDelta& d = s.Minutes[0];
    int64_t total = d.Status200 + d.Status404 + d.Status499 + d.Status500 + d.Status502 +
                    d.Status504 + d.StatusOther;
    EXPECT_EQ(total, 1) << c.status;
    EXPECT_EQ(d.*c.column, 1) << c.status;
  }
  Feed(a, {.ua = kIPhone, .take = 0.5, .method = "POST"});
  Feed(a, {.uri = "/s.css", .ua = kBaidu, .take = 2.0, .method = "get"});
  model::AccessRecord gz = Req{.ua = ""}.Record();
  gz.IsGzip = true;
  a.FeedClassified(gz, a.Classify(gz));
  Snapshot s = a.Flush();
  const MinuteDelta& d = s.Minutes.at(0);
  EXPECT_EQ(d.Request, 3);
  EXPECT_EQ(d.PageReq, 2);
  EXPECT_EQ(d.SentBytes, 300);
  EXPECT_EQ(d.RecvBytes, 30);
  EXPECT_DOUBLE_EQ(d.TakeSum, 2.51);
  EXPECT_EQ(d.TakeCount, 3);
  EXPECT_DOUBLE_EQ(d.TakeMax, 2.0);
  EXPECT_EQ(d.MethodGet, 1);   // "get" is not "GET"
  EXPECT_EQ(d.MethodPost, 1);
  EXPECT_EQ(d.Gzip, 1);
  EXPECT_EQ(d.PC, 1);          // the crawler's agent is "pc", the empty one "other"
  EXPECT_EQ(d.Mobile, 1);
  EXPECT_EQ(d.Spider, 1);
  EXPECT_EQ(d.Fake, 0);
  EXPECT_EQ(d.Slow, 1);
  EXPECT_EQ(d.SecReq, 3);
  EXPECT_EQ(d.Date, kDay0);
  EXPECT_EQ(d.SiteID, 7);
}

TEST_F(AggTest, SlowTieAndCap) {
  Aggregator a = Make(Config{.MaxSlowRows = 2});
  Feed(a, {.take = 0.999});
  Feed(a, {.uri = "/one", .take = 1.0});  // a tie is slow
  Feed(a, {.uri = "/two", .ua = kBaidu, .take = 3.0});
  Feed(a, {.uri = "/three", .take = 4.0});  // at the cap: counted, not listed
  Snapshot s = a.Flush();
  ASSERT_EQ(s.Slow.size(), 2u);
  EXPECT_EQ(s.Slow[0].URI, "/one");
  EXPECT_EQ(s.Slow[0].Date, kDay0);
  EXPECT_EQ(s.Slow[0].IP, "1.1.1.1");
  EXPECT_EQ(s.Slow[0].Method, "GET");
  EXPECT_EQ(s.Slow[0].Take, 1.0);
  EXPECT_EQ(s.Slow[0].Time, kT0);
  EXPECT_FALSE(s.Slow[0].Spider);
  EXPECT_TRUE(s.Slow[1].Spider);
  EXPECT_EQ(s.Slow[1].SpiderID, 1);
  EXPECT_EQ(s.Minutes.at(0).Slow, 3);
  EXPECT_EQ(s.DayTotals.SlowCount, 3);
  // The cap is per flush interval.
  Feed(a, {.uri = "/four", .take = 5.0});
  s = a.Flush();
  ASSERT_EQ(s.Slow.size(), 1u);
  EXPECT_EQ(s.Slow[0].URI, "/four");
}

TEST_F(AggTest, URIStatusClassesAndMissingPaths) {
  struct Case {
    int status;
    bool ok;
    bool missing;
  } cases[] = {{200, true, false}, {399, true, false}, {199, false, false},
               {400, false, false}, {404, false, true}, {410, false, false}};
  for (const auto& c : cases) {
    Aggregator a = Make();
    Feed(a, {.uri = "/p?q=1", .status = c.status});
    Snapshot s = a.Flush();
    const URIDimDelta* u = URIOf(s, "/p?q=1");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->StatusOK, c.ok ? 1 : 0) << c.status;
    EXPECT_EQ(u->StatusErr, c.ok ? 0 : 1) << c.status;
    EXPECT_EQ(s.Missing.size(), c.missing ? 1u : 0u) << c.status;
    if (c.missing) {
      EXPECT_EQ(s.Missing[0].Path, "/p");  // the path, without the query
      EXPECT_EQ(s.Missing[0].Status, 404);
      EXPECT_EQ(s.Missing[0].Count, 1);
    }
  }
}

TEST_F(AggTest, TablesOfOneRequest) {
  Aggregator a = Make();
  Feed(a, {.t = kT0 + 1, .ip = "2.2.2.2", .uri = "/a", .ua = kBaidu, .take = 0.2, .referer = "https://r.example/"});
  Feed(a, {.t = kT0, .ip = "2.2.2.2", .uri = "/b", .ua = kChrome, .take = 0.4});
  Snapshot s = a.Flush();
  const IPDimSnap* ip = IPOf(s, "2.2.2.2");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->Request, 2);
  EXPECT_EQ(ip->PageReq, 2);
  EXPECT_EQ(ip->Spider, 1);
  EXPECT_EQ(ip->SpiderID, 1);
  EXPECT_EQ(ip->FirstTime, kT0 + 1);  // the first seen, not the earliest
  EXPECT_EQ(ip->LastTime, kT0 + 1);
  EXPECT_EQ(ip->UACount, 2);
  EXPECT_EQ(ip->URICount, 2);
  EXPECT_EQ(ip->UA, kChrome);
  EXPECT_EQ(ip->SentBytes, 200);
  EXPECT_EQ(ip->RecvBytes, 20);

  const URIDimDelta* u = URIOf(s, "/a");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->SpiderReq, 1);
  EXPECT_EQ(u->UniqueIP, 1);
  EXPECT_EQ(u->LastTime, kT0 + 1);
  EXPECT_DOUBLE_EQ(u->TakeSum, 0.2);

  ASSERT_EQ(s.Referers.size(), 2u);
  auto ref = std::find_if(s.Referers.begin(), s.Referers.end(),
                          [](const RefDimDelta& r) { return r.Referer == "https://r.example/"; });
  ASSERT_NE(ref, s.Referers.end());
  EXPECT_EQ(ref->Spider, 1);
  EXPECT_EQ(ref->SentBytes, 100);

  ASSERT_EQ(s.Spiders.size(), 1u);
  EXPECT_EQ(s.Spiders[0].SpiderID, 1);
  EXPECT_EQ(s.Spiders[0].Name, "百度");
  EXPECT_EQ(s.Spiders[0].Total, 1);
  EXPECT_EQ(s.Spiders[0].Hours[10], 1);

  EXPECT_EQ(CountOf(s.Status, 200), 2);
  EXPECT_EQ(CountOf(s.Methods, std::string("GET")), 2);
  EXPECT_EQ(CountOf(s.UAs, std::string(kBaidu)), 1);
  EXPECT_EQ(CountOf(s.Browsers, std::string("Chrome")), 1);
  EXPECT_EQ(CountOf(s.Browsers, std::string("unknown")), 1);
  EXPECT_EQ(CountOf(s.OSes, std::string("Windows 10")), 1);
  EXPECT_EQ(s.DayUniqueURIs, 2);
}

TEST_F(AggTest, TotalsCountPagesStatusAndPV) {
  Aggregator a = Make();
  Feed(a, {.uri = "/"});                          // page, PV
  Feed(a, {.uri = "/x", .status = 301});          // page, other status
  Feed(a, {.uri = "/app.js", .status = 404});     // filtered out
  Feed(a, {.uri = "/", .ua = kBaidu});            // crawler page: no PV
  Feed(a, {.uri = "/api/d.json", .method = "POST"});  // page request, not a page URI
  Snapshot s = a.Flush();
  const Totals& t = s.DayTotals;
  EXPECT_EQ(t.Request, 5);
  EXPECT_EQ(t.PageRequest, 4);
  EXPECT_EQ(t.FilteredOut, 1);
  EXPECT_EQ(t.PV, 2);
  EXPECT_EQ(t.SpiderReq, 1);
  EXPECT_EQ(t.Status.at(200), 3);
  EXPECT_EQ(t.StatusOthers, 1);
  EXPECT_FALSE(t.Status.contains(404));  // not a page request
  EXPECT_EQ(t.Methods.at("GET"), 3);
  EXPECT_EQ(t.Methods.at("POST"), 1);
  EXPECT_EQ(t.SentBytes, 500);
  EXPECT_EQ(t.ParseErrors, 0);
  EXPECT_EQ(s.RunTotals.Request, 5);
}

TEST_F(AggTest, CrawlerPageCountsUniquesButNotPV) {
  Aggregator a = Make();
  Feed(a, {.ip = "3.3.3.3", .uri = "/news/1", .ua = kBaidu});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.DayUniqueIPs, 1);
  EXPECT_EQ(s.DayUniqueUVs, 1);
  EXPECT_EQ(s.Sessions.size(), 1u);
  EXPECT_EQ(MinuteOf(s, 10, 5)->IPCount, 1);
  EXPECT_EQ(MinuteOf(s, 10, 5)->UVCount, 1);
  EXPECT_EQ(s.DayTotals.PV, 0);
  EXPECT_EQ(s.DayTotals.PageRequest, 1);
}

TEST_F(AggTest, StaticRequestChangesNoUniqueSet) {
  Aggregator a = Make();
  Feed(a, {.ip = "4.4.4.4", .uri = "/img/a.png", .referer = "https://x/"});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.DayUniqueIPs, 0);
  EXPECT_EQ(s.DayUniqueUVs, 0);
  EXPECT_TRUE(s.Sessions.empty());
  EXPECT_EQ(MinuteOf(s, 10, 5)->IPCount, 0);
  EXPECT_EQ(MinuteOf(s, 10, 5)->Request, 1);
  EXPECT_EQ(s.DayTotals.Request, 1);
  EXPECT_NE(URIOf(s, "/img/a.png"), nullptr);
  EXPECT_NE(IPOf(s, "4.4.4.4"), nullptr);
  EXPECT_EQ(s.Referers.size(), 1u);
  EXPECT_EQ(CountOf(s.Status, 200), 1);
}

TEST_F(AggTest, OneIPTwoAgentsIsTwoVisitors) {
  Aggregator a = Make();
  Feed(a, {.ip = "5.5.5.5", .ua = kChrome});
  Feed(a, {.ip = "5.5.5.5", .ua = kIPhone});
  Feed(a, {.ip = "5.5.5.5", .ua = kChrome});
  Snapshot s = a.Flush();
  EXPECT_EQ(MinuteOf(s, 10, 5)->IPCount, 1);
  EXPECT_EQ(MinuteOf(s, 10, 5)->UVCount, 2);
  EXPECT_EQ(s.DayUniqueIPs, 1);
  EXPECT_EQ(s.DayUniqueUVs, 2);
  EXPECT_EQ(s.Sessions.size(), 2u);
}

TEST_F(AggTest, SessionsInDayAndIntervalMode) {
  const int64_t t = kT0;
  for (const char* mode : {"day", "interval"}) {
    Aggregator a = Make(Config{.SessionMode = mode});
    Feed(a, {.t = t, .uri = "/in", .referer = "https://ref/"});
    Feed(a, {.t = t + 1800, .uri = "/second"});  // a gap of exactly the timeout keeps it
    Feed(a, {.t = t + 3601, .uri = "/third"});   // 1801 s after the last: restarts
    Feed(a, {.t = t + 3601, .uri = "/x.css"});   // no page URI: no session change
    Snapshot s = a.Flush();
    ASSERT_EQ(s.Sessions.size(), 1u) << mode;
    const SessionSnap& x = s.Sessions[0];
    const bool interval = std::string(mode) == "interval";
    EXPECT_EQ(x.Key, interval ? hashKey({kChrome, "1.1.1.1"})
                              : hashKey({kChrome, "1.1.1.1", "20240310"}));
    EXPECT_EQ(x.Request, interval ? 1 : 3) << mode;
    EXPECT_EQ(x.StartTime, interval ? t + 3601 : t) << mode;
    EXPECT_EQ(x.EndTime, t + 3601);
    EXPECT_EQ(x.InURI, interval ? "/third" : "/in") << mode;
    EXPECT_EQ(x.LastURI, "/third");
    EXPECT_EQ(x.Referer, "https://ref/");  // identity fields stay from creation
    EXPECT_EQ(x.IP, "1.1.1.1");
    EXPECT_EQ(x.UA, kChrome);
    EXPECT_EQ(x.Date, kDay0);
    EXPECT_EQ(x.Device, "pc");
    EXPECT_EQ(x.Browser, "Chrome");
  }
}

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
  ASSERT_EQ(s.UAs.size(), 1u);
  EXPECT_EQ(s.UAs[0].first, prefix);
  EXPECT_EQ(s.UAs[0].second, 2);
  EXPECT_EQ(IPOf(s, "1.1.1.1")->UA, prefix);
  EXPECT_EQ(IPOf(s, "1.1.1.1")->UACount, 2);  // the full agents differ
  EXPECT_NE(URIOf(s, long_uri), nullptr);      // the URI key stays whole
  ASSERT_EQ(s.Sessions.size(), 2u);            // two visitors: full agents differ
  for (const SessionSnap& x : s.Sessions) {
    EXPECT_EQ(x.UA, prefix);
    EXPECT_EQ(x.InURI, long_uri.substr(0, 512));
  }
  EXPECT_EQ(s.DayUniqueUVs, 2);
  auto ref = std::find_if(s.Referers.begin(), s.Referers.end(),
                          [](const RefDimDelta& r) { return !r.Referer.empty(); });
  ASSERT_NE(ref, s.Referers.end());
  EXPECT_EQ(ref->Referer, long_ref.substr(0, 512));
  ASSERT_EQ(s.Missing.size(), 1u);
  EXPECT_EQ(s.Missing[0].Path, long_uri.substr(0, 512));
}

TEST_F(AggTest, HintsThatDoNotFitTheRecordAreNotTrusted) {
  // A classification carrying another agent's hash or a browser of its own
  // still counts the record's agent, browser and OS.
  Aggregator a = Make();
  Feed(a, {.ua = kChrome});
  model::AccessRecord r = Req{.ua = kIPhone}.Record();
  Classified c = a.Classify(r);
  c.UAHash = hash64(kChrome);
  c.Browser = "Other";
  a.FeedClassified(r, c);
  Snapshot s = a.Flush();
  EXPECT_EQ(CountOf(s.UAs, std::string(kChrome)), 1);
  EXPECT_EQ(CountOf(s.UAs, std::string(kIPhone)), 1);
  EXPECT_EQ(CountOf(s.Browsers, std::string("Chrome")), 1);
  EXPECT_EQ(CountOf(s.Browsers, std::string("Other")), 1);
  EXPECT_EQ(CountOf(s.OSes, std::string("Windows 10")), 1);
  EXPECT_EQ(CountOf(s.OSes, std::string("iOS")), 1);
}

TEST_F(AggTest, ClientsThatChangeAgentAreClassifiedAfresh) {
  Aggregator a = Make();
  for (int round = 0; round < 3; ++round) {
    for (const char* ua : {kChrome, kChrome, kBaidu, kIPhone, ""}) {
      Classified c = Feed(a, {.ip = "7.7.7.7", .ua = ua});
      EXPECT_EQ(c.IsSpider, ua == kBaidu) << ua;
      EXPECT_EQ(c.UAHash, hash64(ua)) << ua;
      EXPECT_EQ(c.Browser, ua == kChrome ? "Chrome" : ua == kIPhone ? "Safari" : "unknown") << ua;
      EXPECT_EQ(c.Device, ua == kIPhone ? "mobile" : *ua ? "pc" : "other") << ua;
    }
  }
  Snapshot s = a.Flush();
  EXPECT_EQ(s.Sessions.size(), 4u);
  EXPECT_EQ(IPOf(s, "7.7.7.7")->UACount, 4);
  EXPECT_EQ(IPOf(s, "7.7.7.7")->UA, kIPhone);  // the last non-empty agent
}

TEST_F(AggTest, RememberedRuleAnswersFitTheRecord) {
  Aggregator a = Make();
  Feed(a, {.uri = "/img/a.png"});
  Classified c = a.Classify(Req{.uri = "/img/a.png"}.Record());  // from the URI's entry
  EXPECT_FALSE(c.IsPage);
  EXPECT_FALSE(c.IsPageURI);
  EXPECT_NE(c.uriEntry, nullptr);
  // A record whose path is not its URI's is asked about its own path.
  model::AccessRecord odd = Req{.uri = "/img/a.png"}.Record();
  odd.Path = "/img/a";
  c = a.Classify(odd);
  EXPECT_TRUE(c.IsPage);
  EXPECT_FALSE(c.IsPageURI);
}

TEST_F(AggTest, EntryHintsStayWithTheirAggregatorAndDay) {
  Aggregator a = Make();
  Aggregator b = Make();
  Feed(a, {.uri = "/p"});
  Feed(b, {.uri = "/p"});
  model::AccessRecord r = Req{.uri = "/p"}.Record();
  Classified from_a = a.Classify(r);
  b.FeedClassified(r, from_a);  // a's hint is not b's entry
  EXPECT_EQ(URIOf(a.Flush(), "/p")->Request, 1);
  EXPECT_EQ(URIOf(b.Flush(), "/p")->Request, 2);
  // A hint taken before a day roll is not used after it.
  Classified before = a.Classify(r);
  a.RollDate(20240311);
  a.RollDate(kDay0);
  a.FeedClassified(r, before);
  Snapshot s = a.Flush();
  EXPECT_EQ(URIOf(s, "/p")->Request, 1);
  EXPECT_EQ(s.DayUniqueURIs, 1);
}

TEST_F(AggTest, ManyMethodsAndStatuses) {
  Aggregator a = Make();
  for (int i = 0; i < 60; ++i) Feed(a, {.status = 100 + i % 30, .method = "M" + std::to_string(i % 20)});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.Methods.size(), 20u);
  EXPECT_EQ(s.Status.size(), 30u);
  for (const auto& [m, n] : s.Methods) EXPECT_EQ(n, 3) << m;
  for (const auto& [code, n] : s.Status) EXPECT_EQ(n, 2) << code;
  EXPECT_EQ(s.DayTotals.Methods.size(), 20u);
  EXPECT_EQ(s.DayTotals.StatusOthers, 60);
}

TEST_F(AggTest, ClassifiedFromOutsideIsKeptInRange) {
  // A hand-made classification (no hash, fields out of range) is accepted.
  Aggregator a = Make();
  model::AccessRecord r = Req{}.Record();
  Classified c;
  c.Date = kDay0;
  c.Hour = 99;
  c.Minute = -3;
  c.Second = 75;
  c.IP = "9.9.9.9";
  c.IsPageURI = true;
  c.Device = "pc";
  c.Browser = "Chrome";
  c.OS = "Windows";
  a.FeedClassified(r, c);
  Snapshot s = a.Flush();
  ASSERT_EQ(s.Minutes.size(), 1u);
  EXPECT_EQ(s.Minutes[0].Hour, 23);
  EXPECT_EQ(s.Minutes[0].Minute, 0);
  EXPECT_EQ(s.DayUniqueUVs, 1);
}

}  // namespace
}  // namespace kestrovan::agg
