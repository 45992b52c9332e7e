// Flush marks, day rolls and seeding: what consecutive snapshots carry.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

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

TEST_F(AggTest, FreshAggregator) {
  Aggregator a = Make();
  EXPECT_FALSE(a.WillRoll(Req{}.Record()));
  EXPECT_EQ(a.DateOf(Req{}.Record()), kDay0);
  Snapshot s = a.Flush();
  EXPECT_EQ(s.Date, 0);
  EXPECT_TRUE(s.Minutes.empty());
  Feed(a, {});  // rolls to the request's date itself
  EXPECT_EQ(a.Date(), kDay0);
  EXPECT_FALSE(a.WillRoll(Req{.t = kT0 + 3600}.Record()));
  EXPECT_TRUE(a.WillRoll(Req{.t = kT0 + 86400}.Record()));
  EXPECT_TRUE(a.WillRoll(Req{.t = kT0 - 86400}.Record()));
}

TEST_F(AggTest, SecondFlushWithoutTrafficCarriesOnlyAbsolutes) {
  Aggregator a = Make();
  Feed(a, {.ip = "1.0.0.1", .uri = "/", .status = 404, .ua = kBaidu, .take = 2, .referer = "r"});
  Feed(a, {.ip = "1.0.0.2", .uri = "/b"});
  Snapshot first = a.Flush();
  Snapshot second = a.Flush();
  EXPECT_EQ(second.Date, kDay0);
  EXPECT_EQ(second.SiteID, 7);
  EXPECT_TRUE(second.Minutes.empty());
  EXPECT_TRUE(second.URIs.empty());
  EXPECT_TRUE(second.IPs.empty());
  EXPECT_TRUE(second.Referers.empty());
  EXPECT_TRUE(second.Sessions.empty());
  EXPECT_TRUE(second.Missing.empty());
  EXPECT_TRUE(second.Slow.empty());
  EXPECT_TRUE(second.Status.empty());
  EXPECT_TRUE(second.Methods.empty());
  EXPECT_TRUE(second.UAs.empty());
  EXPECT_TRUE(second.Browsers.empty());
  EXPECT_TRUE(second.OSes.empty());
  ASSERT_EQ(second.Spiders.size(), 1u);
  EXPECT_EQ(second.Spiders[0].Total, 1);
  EXPECT_EQ(first.Spiders.at(0).TotalDelta, 1);
  EXPECT_EQ(first.Spiders.at(0).HoursDelta[10], 1);
  EXPECT_EQ(second.Spiders[0].TotalDelta, 0);  // nothing new
  EXPECT_EQ(second.Spiders[0].HoursDelta[10], 0);
  EXPECT_EQ(second.DayUniqueIPs, 2);
  EXPECT_EQ(second.DayUniqueUVs, 2);
  EXPECT_EQ(second.DayUniqueURIs, 2);
  EXPECT_EQ(second.DayTotals.Request, first.DayTotals.Request);
  EXPECT_EQ(second.DayTotals.Status, first.DayTotals.Status);
  EXPECT_EQ(second.RunTotals.Request, 2);
}

TEST_F(AggTest, SecondPeakSplitByFlush) {
  Aggregator a = Make();
  for (int i = 0; i < 6; ++i) Feed(a, {.t = kT0 + 30, .sent = 10});
  Feed(a, {.t = kT0 + 31, .sent = 1000});  // a bigger second for bytes only
  Snapshot s = a.Flush();
  EXPECT_EQ(MinuteOf(s, 10, 5)->SecReq, 6);
  EXPECT_EQ(MinuteOf(s, 10, 5)->SecSentBytes, 1000);
  for (int i = 0; i < 4; ++i) Feed(a, {.t = kT0 + 30, .sent = 10});
  s = a.Flush();
  EXPECT_EQ(MinuteOf(s, 10, 5)->SecReq, 4);
  EXPECT_EQ(MinuteOf(s, 10, 5)->SecSentBytes, 40);
  EXPECT_EQ(MinuteOf(s, 10, 5)->Request, 4);
  // Seconds of different minutes do not mix, also out of order.
  Feed(a, {.t = kT0 + 60});
  Feed(a, {.t = kT0 + 1});
  Feed(a, {.t = kT0 + 60});
  s = a.Flush();
  EXPECT_EQ(MinuteOf(s, 10, 5)->SecReq, 1);
  EXPECT_EQ(MinuteOf(s, 10, 6)->SecReq, 2);
}

TEST_F(AggTest, DeltasSinceThePreviousFlush) {
  Aggregator a = Make();
  for (double take : {0.1, 0.2, 0.9, 0.3, 0.4}) Feed(a, {.uri = "/u", .take = take});
  Feed(a, {.ip = "1.2.3.4", .uri = "/gone", .status = 404});
  Feed(a, {.ip = "1.2.3.4", .uri = "/gone", .status = 404});
  Feed(a, {.ip = "1.2.3.4", .uri = "/gone", .status = 404, .ua = kBaidu});
  Snapshot s = a.Flush();
  EXPECT_EQ(URIOf(s, "/u")->Request, 5);
  EXPECT_EQ(s.Missing.at(0).Count, 3);
  EXPECT_TRUE(s.Missing.at(0).Spider);

  Feed(a, {.t = kT0 + 9, .uri = "/u", .take = 0.5});
  Feed(a, {.t = kT0 + 9, .uri = "/u", .take = 0.6});
  Feed(a, {.t = kT0 + 9, .ip = "1.2.3.4", .uri = "/gone", .status = 404});
  s = a.Flush();
  const URIDimDelta* u = URIOf(s, "/u");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Request, 2);
  EXPECT_DOUBLE_EQ(u->TakeSum, 1.1);
  EXPECT_DOUBLE_EQ(u->TakeMax, 0.9);  // absolute: the maximum over all seven
  EXPECT_EQ(u->LastTime, kT0 + 9);
  ASSERT_EQ(s.Missing.size(), 1u);
  EXPECT_EQ(s.Missing[0].Count, 1);
  EXPECT_EQ(s.Missing[0].FirstTime, kT0);
  EXPECT_EQ(s.Missing[0].LastTime, kT0 + 9);
  EXPECT_TRUE(s.Missing[0].Spider);  // never reset
  EXPECT_EQ(IPOf(s, "1.2.3.4")->Request, 1);
  EXPECT_EQ(IPOf(s, "1.1.1.1")->Request, 2);
  // Only sessions with new requests (not 1.2.3.4's crawler visit), sent whole.
  ASSERT_EQ(s.Sessions.size(), 2u);
  for (const SessionSnap& x : s.Sessions) {
    EXPECT_EQ(x.Request, x.IP == "1.1.1.1" ? 7 : 3);
    EXPECT_EQ(x.RequestDelta, x.IP == "1.1.1.1" ? 2 : 1);
    EXPECT_FALSE(x.Restarted);
  }
  EXPECT_EQ(MinuteOf(s, 10, 5)->Request, 3);
}

TEST_F(AggTest, RestartedSessionIsSentAgain) {
  // In interval mode a visit that restarts can end with the same request
  // count as at the previous flush; it is still sent, with its new start.
  Aggregator a = Make(Config{.SessionMode = "interval"});
  Feed(a, {.t = kT0});
  EXPECT_EQ(a.Flush().Sessions.at(0).Request, 1);
  Feed(a, {.t = kT0 + 4000, .uri = "/later"});
  Snapshot s = a.Flush();
  ASSERT_EQ(s.Sessions.size(), 1u);
  EXPECT_EQ(s.Sessions[0].Request, 1);
  EXPECT_EQ(s.Sessions[0].StartTime, kT0 + 4000);
  EXPECT_EQ(s.Sessions[0].InURI, "/later");
  EXPECT_TRUE(s.Sessions[0].Restarted);
  EXPECT_EQ(s.Sessions[0].RequestDelta, 1);
  Feed(a, {.t = kT0 + 4010});
  s = a.Flush();
  EXPECT_FALSE(s.Sessions.at(0).Restarted);
  EXPECT_EQ(s.Sessions[0].RequestDelta, 1);
  EXPECT_EQ(s.Sessions[0].Request, 2);
}

TEST_F(AggTest, DayRollInBothDirections) {
  Aggregator a = Make();
  Feed(a, {.ip = "1.0.0.1", .ua = kBaidu});
  a.Flush();
  Feed(a, {.t = kT0 + 60, .ip = "1.0.0.9"});  // not flushed: dropped by the roll
  Feed(a, {.t = kT0 + 86400, .ip = "2.0.0.1", .uri = "/next"});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.Date, 20240311);
  ASSERT_EQ(s.Minutes.size(), 1u);
  EXPECT_EQ(s.Minutes[0].Date, 20240311);
  EXPECT_EQ(s.Minutes[0].Request, 1);
  EXPECT_EQ(s.IPs.size(), 1u);
  EXPECT_EQ(s.URIs.size(), 1u);
  EXPECT_TRUE(s.Spiders.empty());
  EXPECT_EQ(s.DayUniqueIPs, 1);
  EXPECT_EQ(s.DayUniqueURIs, 1);
  EXPECT_EQ(s.DayTotals.Request, 1);
  EXPECT_EQ(s.RunTotals.Request, 3);  // running totals survive the roll

  // A late request of the day before rolls back; that day restarts from zero.
  Feed(a, {.t = kT0 + 120, .ip = "1.0.0.1"});
  s = a.Flush();
  EXPECT_EQ(s.Date, kDay0);
  EXPECT_EQ(s.DayTotals.Request, 1);
  EXPECT_EQ(s.RunTotals.Request, 4);
  EXPECT_EQ(s.DayUniqueIPs, 1);
  ASSERT_EQ(s.Minutes.size(), 1u);
  EXPECT_EQ(s.Minutes[0].Minute, 7);
  EXPECT_EQ(s.Minutes[0].IPCount, 1);
}

TEST_F(AggTest, RollDropsEverythingButRunningTotals) {
  Aggregator a = Make();
  Feed(a, {.status = 404, .ua = kBaidu, .take = 5});
  a.RollDate(20240401);
  EXPECT_EQ(a.Date(), 20240401);
  Snapshot s = a.Flush();
  EXPECT_EQ(s.Date, 20240401);
  EXPECT_TRUE(s.Minutes.empty());
  EXPECT_TRUE(s.Slow.empty());
  EXPECT_TRUE(s.Missing.empty());
  EXPECT_TRUE(s.Spiders.empty());
  EXPECT_TRUE(s.Status.empty());
  EXPECT_TRUE(s.Sessions.empty());
  EXPECT_EQ(s.DayTotals.Request, 0);
  EXPECT_EQ(s.RunTotals.Request, 1);
  EXPECT_EQ(s.RunTotals.SlowCount, 1);
}

TEST_F(AggTest, SeedDayContinuesStoredTotals) {
  Aggregator a = Make();
  Totals stored;
  stored.Request = 100;
  stored.PV = 40;
  stored.SentBytes = 5000;
  a.SeedDay(kDay0, stored);
  EXPECT_EQ(a.Date(), kDay0);
  EXPECT_FALSE(a.WillRoll(Req{}.Record()));
  Feed(a, {});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.DayTotals.Request, 101);
  EXPECT_EQ(s.DayTotals.PV, 41);
  EXPECT_EQ(s.DayTotals.SentBytes, 5100);
  EXPECT_EQ(s.DayTotals.Status.at(200), 1);
  EXPECT_EQ(s.DayTotals.Methods.at("GET"), 1);
  EXPECT_EQ(s.RunTotals.Request, 1);
  EXPECT_EQ(s.DayUniqueIPs, 1);  // unique sets are not restored

  // Seeding a day that already saw requests: the day continues from the
  // stored totals; the requests seen stay in the running totals.
  Aggregator b = Make();
  Feed(b, {});
  Feed(b, {});
  b.SeedDay(kDay0, stored);
  EXPECT_EQ(b.DayTotals().Request, 100);
  EXPECT_EQ(b.RunTotals().Request, 2);
  EXPECT_EQ(b.RunTotals().Status.at(200), 2);
  b.RollDate(20240311);
  Feed(b, {.t = kT0 + 86400});
  EXPECT_EQ(b.RunTotals().Request, 3);
  EXPECT_EQ(b.DayTotals().Request, 1);
}

// A plain model of the unique counts and session requests, written the
// direct way (sets of strings, no tags or pending counters), checked against
// the aggregator over a long random stream with late requests, minute
// changes and flushes in between.
TEST_F(AggTest, UniqueCountsMatchAPlainModel) {
  struct Model {
    int cur = 0;
    std::map<int, std::set<std::string>> ips, uvs;     // the open minute's sets
    std::map<int, std::pair<int64_t, int64_t>> final;  // carried counts
    std::set<int> exists, closed;
    std::set<std::string> dayIPs, dayUVs, uris;
    std::map<std::string, int64_t> sessions;
    std::set<int> touched;
    std::set<std::string> touchedSessions;
  } m;
  auto close = [&](int k) {
    if (!m.exists.contains(k) || m.closed.contains(k)) return;
    m.final[k].first += static_cast<int64_t>(m.ips[k].size());
    m.final[k].second += static_cast<int64_t>(m.uvs[k].size());
    m.ips.erase(k);
    m.uvs.erase(k);
    m.closed.insert(k);
  };

  Aggregator a = Make();
  uint64_t rnd = 42;
  auto next = [&](uint64_t n) {
    rnd = rnd * 6364136223846793005ULL + 1442695040888963407ULL;
    return (rnd >> 33) % n;
  };
  const char* agents[] = {kChrome, kIPhone, kBaidu, ""};
  const char* uris[] = {"/", "/a", "/b/", "/c.html", "/s.js", "/i.png", "/x?y=1"};
  int64_t t = kT0;
  for (int i = 0; i < 20000; ++i) {
    t += static_cast<int64_t>(next(4));
    const int64_t when = next(20) == 0 ? t - static_cast<int64_t>(next(400)) : t;  // late ones
    Req q{.t = when,
          .ip = "10.0.0." + std::to_string(next(30)),
          .uri = uris[next(std::size(uris))],
          .ua = agents[next(std::size(agents))]};
    Classified c = Feed(a, q);
    ASSERT_EQ(c.Date, kDay0);

    const int k = c.Hour * 100 + c.Minute;
    if (k != m.cur) {
      close(m.cur);
      m.cur = k;
    }
    m.exists.insert(k);
    m.closed.erase(k);  // a late request reopens a closed minute with empty sets
    m.touched.insert(k);
    m.uris.insert(q.uri);
    if (c.IsPageURI) {
      const std::string uv = q.ip + "|" + q.ua;
      m.ips[k].insert(q.ip);
      m.uvs[k].insert(uv);
      m.dayIPs.insert(q.ip);
      m.dayUVs.insert(uv);
      ++m.sessions[uv];
      m.touchedSessions.insert(uv);
    }

    if (next(500) == 0) {
      Snapshot s = a.Flush();
      ASSERT_EQ(s.Minutes.size(), m.touched.size());
      for (int key : m.touched) {
        const MinuteDelta* d = MinuteOf(s, key / 100, key % 100);
        ASSERT_NE(d, nullptr);
        const int64_t live_ips = m.ips.contains(key) ? static_cast<int64_t>(m.ips[key].size()) : 0;
        const int64_t live_uvs = m.uvs.contains(key) ? static_cast<int64_t>(m.uvs[key].size()) : 0;
        EXPECT_EQ(d->IPCount, m.final[key].first + live_ips) << key;
        EXPECT_EQ(d->UVCount, m.final[key].second + live_uvs) << key;
      }
      EXPECT_EQ(s.DayUniqueIPs, static_cast<int64_t>(m.dayIPs.size()));
      EXPECT_EQ(s.DayUniqueUVs, static_cast<int64_t>(m.dayUVs.size()));
      EXPECT_EQ(s.DayUniqueURIs, static_cast<int64_t>(m.uris.size()));
      ASSERT_EQ(s.Sessions.size(), m.touchedSessions.size());
      for (const SessionSnap& x : s.Sessions) {
        EXPECT_EQ(x.Request, m.sessions[x.IP + "|" + x.UA]);
      }
      m.touched.clear();
      m.touchedSessions.clear();
    }
  }
}

}  // namespace
}  // namespace kestrovan::agg
