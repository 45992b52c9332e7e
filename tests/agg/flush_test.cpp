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

// Before any request the aggregator has date 0 and a flush is empty, yet DateOf already derives a
// date from the record's time in the suite's fixed time zone.
TEST_F(AggTest, FreshAggregator) {
  Aggregator a = Make();
  EXPECT_EQ(a.Date(), 0);
  EXPECT_EQ(a.DateOf(Req{}.Record()), kDay0);
  Snapshot s = a.Flush();
  EXPECT_EQ(s.date, 0);
  EXPECT_TRUE(s.minutes.empty());
  // The first request sets the date itself, without a separate roll call.
  Feed(a, {});  // rolls to the request's date itself
  EXPECT_EQ(a.Date(), kDay0);
  // kT0 is 10:05 local, so +3600 is 11:05 the same day, while ±86400 gives 20240311 and 20240309.
  EXPECT_EQ(a.DateOf(Req{.t = kT0 + 3600}.Record()), kDay0);
  EXPECT_EQ(a.DateOf(Req{.t = kT0 + 86400}.Record()), kDay0 + 1);
  EXPECT_EQ(a.DateOf(Req{.t = kT0 - 86400}.Record()), kDay0 - 1);
}

// Keyed vectors hold only what changed since the last flush, so a flush with no new traffic leaves
// them empty while dates, unique counts and totals are repeated.
TEST_F(AggTest, SecondFlushWithoutTrafficCarriesOnlyAbsolutes) {
  Aggregator a = Make();
  Feed(a, {.ip = "1.0.0.1", .uri = "/", .status = 404, .ua = kBaidu, .take = 2, .referer = "r"});
  Feed(a, {.ip = "1.0.0.2", .uri = "/b"});
  Snapshot first = a.Flush();
  Snapshot second = a.Flush();
  EXPECT_EQ(second.date, kDay0);
  EXPECT_EQ(second.site_id, 7);
  EXPECT_TRUE(second.minutes.empty());
  EXPECT_TRUE(second.uris.empty());
  EXPECT_TRUE(second.ips.empty());
  EXPECT_TRUE(second.referers.empty());
  EXPECT_TRUE(second.sessions.empty());
  EXPECT_TRUE(second.missing.empty());
  EXPECT_TRUE(second.slow.empty());
  EXPECT_TRUE(second.status.empty());
  EXPECT_TRUE(second.methods.empty());
  EXPECT_TRUE(second.uas.empty());
  EXPECT_TRUE(second.browsers.empty());
  EXPECT_TRUE(second.oses.empty());
  // The crawler entry is still listed because it carries an absolute total; only its deltas drop
  // to zero.
  ASSERT_EQ(second.spiders.size(), 1u);
  EXPECT_EQ(second.spiders[0].total, 1);
  EXPECT_EQ(first.spiders.at(0).total_delta, 1);
  // The Baidu request at 10:05 lands in hour slot 10 of the first flush.
  EXPECT_EQ(first.spiders.at(0).hours_delta[10], 1);
  EXPECT_EQ(second.spiders[0].total_delta, 0);  // nothing new
  EXPECT_EQ(second.spiders[0].hours_delta[10], 0);
  EXPECT_EQ(second.day_unique_ips, 2);
  EXPECT_EQ(second.day_unique_uvs, 2);
  EXPECT_EQ(second.day_unique_uris, 2);
  EXPECT_EQ(second.day_totals.request, first.day_totals.request);
  EXPECT_EQ(second.day_totals.status, first.day_totals.status);
  // Running totals keep growing across flushes and are not reset by them.
  EXPECT_EQ(second.run_totals.request, 2);
}

// sec_req and sec_sent_bytes are the busiest second of the minute among requests since the last
// flush, tracked apart: six requests at :30 win on count, the one 1000-byte request at :31 wins on
// bytes.
TEST_F(AggTest, SecondPeakSplitByFlush) {
  Aggregator a = Make();
  for (int i = 0; i < 6; ++i) Feed(a, {.t = kT0 + 30, .sent = 10});
  Feed(a, {.t = kT0 + 31, .sent = 1000});  // a bigger second for bytes only
  Snapshot s = a.Flush();
  EXPECT_EQ(MinuteOf(s, 10, 5)->sec_req, 6);
  EXPECT_EQ(MinuteOf(s, 10, 5)->sec_sent_bytes, 1000);
  // After the flush the peak starts again, so four more requests in the same second give 4 and 40,
  // not 10 and 100.
  for (int i = 0; i < 4; ++i) Feed(a, {.t = kT0 + 30, .sent = 10});
  s = a.Flush();
  EXPECT_EQ(MinuteOf(s, 10, 5)->sec_req, 4);
  EXPECT_EQ(MinuteOf(s, 10, 5)->sec_sent_bytes, 40);
  EXPECT_EQ(MinuteOf(s, 10, 5)->request, 4);
  // Seconds of different minutes do not mix, also out of order.
  Feed(a, {.t = kT0 + 60});
  Feed(a, {.t = kT0 + 1});
  Feed(a, {.t = kT0 + 60});
  s = a.Flush();
  EXPECT_EQ(MinuteOf(s, 10, 5)->sec_req, 1);
  EXPECT_EQ(MinuteOf(s, 10, 6)->sec_req, 2);
}

TEST_F(AggTest, DeltasSinceThePreviousFlush) {
  Aggregator a = Make();
  for (double take : {0.1, 0.2, 0.9, 0.3, 0.4}) Feed(a, {.uri = "/u", .take = take});
  Feed(a, {.ip = "1.2.3.4", .uri = "/gone", .status = 404});
  Feed(a, {.ip = "1.2.3.4", .uri = "/gone", .status = 404});
  Feed(a, {.ip = "1.2.3.4", .uri = "/gone", .status = 404, .ua = kBaidu});
  Snapshot s = a.Flush();
  EXPECT_EQ(URIOf(s, "/u")->request, 5);
  EXPECT_EQ(s.missing.at(0).count, 3);
  EXPECT_TRUE(s.missing.at(0).spider);

  // All of the second batch comes at kT0+9, so last_time and the missing entry's last_time move
  // there.
  Feed(a, {.t = kT0 + 9, .uri = "/u", .take = 0.5});
  Feed(a, {.t = kT0 + 9, .uri = "/u", .take = 0.6});
  Feed(a, {.t = kT0 + 9, .ip = "1.2.3.4", .uri = "/gone", .status = 404});
  s = a.Flush();
  const URIDimDelta* u = URIOf(s, "/u");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->request, 2);
  // take_sum is a delta (0.5 + 0.6), while take_max is kept across flushes.
  EXPECT_DOUBLE_EQ(u->take_sum, 1.1);
  EXPECT_DOUBLE_EQ(u->take_max, 0.9);  // absolute: the maximum over all seven
  EXPECT_EQ(u->last_time, kT0 + 9);
  ASSERT_EQ(s.missing.size(), 1u);
  EXPECT_EQ(s.missing[0].count, 1);
  // The missing entry's count is a delta but its first_time stays at the first batch's request.
  EXPECT_EQ(s.missing[0].first_time, kT0);
  EXPECT_EQ(s.missing[0].last_time, kT0 + 9);
  // The crawler flag came from the Baidu 404 in the first batch and stays set although this 404
  // came from Chrome.
  EXPECT_TRUE(s.missing[0].spider);  // never reset
  EXPECT_EQ(IPOf(s, "1.2.3.4")->request, 1);
  EXPECT_EQ(IPOf(s, "1.1.1.1")->request, 2);
  // Only sessions with new requests (not 1.2.3.4's crawler visit), sent whole.
  ASSERT_EQ(s.sessions.size(), 2u);
  for (const SessionSnap& x : s.sessions) {
    EXPECT_EQ(x.request, x.ip == "1.1.1.1" ? 7 : 3);
    EXPECT_EQ(x.request_delta, x.ip == "1.1.1.1" ? 2 : 1);
    EXPECT_FALSE(x.restarted);
  }
  // The minute's request count is also a delta: three requests after the first flush.
  EXPECT_EQ(MinuteOf(s, 10, 5)->request, 3);
}

TEST_F(AggTest, RestartedSessionIsSentAgain) {
  // In interval mode a visit that restarts can end with the same request
  // count as at the previous flush; it is still sent, with its new start.
  Aggregator a = Make(Config{.session_mode = "interval"});
  // A 4000-second gap is long enough here to start a new visit in interval mode.
  Feed(a, {.t = kT0});
  EXPECT_EQ(a.Flush().sessions.at(0).request, 1);
  Feed(a, {.t = kT0 + 4000, .uri = "/later"});
  Snapshot s = a.Flush();
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions[0].request, 1);
  EXPECT_EQ(s.sessions[0].start_time, kT0 + 4000);
  EXPECT_EQ(s.sessions[0].in_uri, "/later");
  EXPECT_TRUE(s.sessions[0].restarted);
  EXPECT_EQ(s.sessions[0].request_delta, 1);
  // A request 10 s later continues the restarted visit, so the flag clears and the count grows to
  // 2.
  Feed(a, {.t = kT0 + 4010});
  s = a.Flush();
  EXPECT_FALSE(s.sessions.at(0).restarted);
  EXPECT_EQ(s.sessions[0].request_delta, 1);
  EXPECT_EQ(s.sessions[0].request, 2);
}

TEST_F(AggTest, DayRollInBothDirections) {
  Aggregator a = Make();
  Feed(a, {.ip = "1.0.0.1", .ua = kBaidu});
  a.Flush();
  // This request of the old day is never flushed; the roll to the next day drops it from the day's
  // tables.
  Feed(a, {.t = kT0 + 60, .ip = "1.0.0.9"});  // not flushed: dropped by the roll
  // kT0+86400 is 10:05 on 20240311, which rolls the day forward.
  Feed(a, {.t = kT0 + 86400, .ip = "2.0.0.1", .uri = "/next"});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.date, 20240311);
  ASSERT_EQ(s.minutes.size(), 1u);
  EXPECT_EQ(s.minutes[0].date, 20240311);
  EXPECT_EQ(s.minutes[0].request, 1);
  EXPECT_EQ(s.ips.size(), 1u);
  EXPECT_EQ(s.uris.size(), 1u);
  // The crawler seen before the roll belonged to the old day, so no crawler entry is left.
  EXPECT_TRUE(s.spiders.empty());
  EXPECT_EQ(s.day_unique_ips, 1);
  EXPECT_EQ(s.day_unique_uris, 1);
  EXPECT_EQ(s.day_totals.request, 1);
  // Three requests so far, counting the one dropped by the roll.
  EXPECT_EQ(s.run_totals.request, 3);  // running totals survive the roll

  // A late request of the day before rolls back; that day restarts from zero.
  Feed(a, {.t = kT0 + 120, .ip = "1.0.0.1"});
  s = a.Flush();
  EXPECT_EQ(s.date, kDay0);
  EXPECT_EQ(s.day_totals.request, 1);
  EXPECT_EQ(s.run_totals.request, 4);
  EXPECT_EQ(s.day_unique_ips, 1);
  ASSERT_EQ(s.minutes.size(), 1u);
  EXPECT_EQ(s.minutes[0].minute, 7);
  EXPECT_EQ(s.minutes[0].ip_count, 1);
}

// An explicit roll clears all day data even with nothing flushed, but the request stays in the
// running totals.
TEST_F(AggTest, RollDropsEverythingButRunningTotals) {
  Aggregator a = Make();
  Feed(a, {.status = 404, .ua = kBaidu, .take = 5});
  a.RollDate(20240401);
  EXPECT_EQ(a.Date(), 20240401);
  Snapshot s = a.Flush();
  EXPECT_EQ(s.date, 20240401);
  EXPECT_TRUE(s.minutes.empty());
  EXPECT_TRUE(s.slow.empty());
  EXPECT_TRUE(s.missing.empty());
  EXPECT_TRUE(s.spiders.empty());
  EXPECT_TRUE(s.status.empty());
  EXPECT_TRUE(s.sessions.empty());
  EXPECT_EQ(s.day_totals.request, 0);
  EXPECT_EQ(s.run_totals.request, 1);
  // The 5-second request counts as slow in the running totals.
  EXPECT_EQ(s.run_totals.slow_count, 1);
}

// Seeding sets the date and starts the day's totals from the stored values; fed requests add on
// top.
TEST_F(AggTest, SeedDayContinuesStoredTotals) {
  Aggregator a = Make();
  Totals stored;
  stored.request = 100;
  stored.pv = 40;
  stored.sent_bytes = 5000;
  a.SeedDay(kDay0, stored);
  EXPECT_EQ(a.Date(), kDay0);
  EXPECT_EQ(a.DateOf(Req{}.Record()), a.Date());
  Feed(a, {});
  Snapshot s = a.Flush();
  EXPECT_EQ(s.day_totals.request, 101);
  EXPECT_EQ(s.day_totals.pv, 41);
  EXPECT_EQ(s.day_totals.sent_bytes, 5100);
  // The stored totals carry no status or method counts, so these come only from the fed request.
  EXPECT_EQ(s.day_totals.status.at(200), 1);
  EXPECT_EQ(s.day_totals.methods.at("GET"), 1);
  EXPECT_EQ(s.run_totals.request, 1);
  EXPECT_EQ(s.day_unique_ips, 1);  // unique sets are not restored

  // Seeding a day that already saw requests: the day continues from the
  // stored totals; the requests seen stay in the running totals.
  Aggregator b = Make();
  Feed(b, {});
  Feed(b, {});
  // Seeding after traffic replaces the day's totals with the stored ones (100, not 102) but leaves
  // the running totals.
  b.SeedDay(kDay0, stored);
  EXPECT_EQ(b.DayTotals().request, 100);
  EXPECT_EQ(b.RunTotals().request, 2);
  EXPECT_EQ(b.RunTotals().status.at(200), 2);
  b.RollDate(20240311);
  Feed(b, {.t = kT0 + 86400});
  EXPECT_EQ(b.RunTotals().request, 3);
  EXPECT_EQ(b.DayTotals().request, 1);
}

// A plain model of the unique counts and session requests, written the
// direct way (sets of strings, no tags or pending counters), checked against
// the aggregator over a long random stream with late requests, minute
// changes and flushes in between.
TEST_F(AggTest, UniqueCountsMatchAPlainModel) {
  // Minutes are keyed as hour*100+minute, so 10:05 is 1005.
  struct Model {
    int cur = 0;
    std::map<int, std::set<std::string>> ips, uvs;     // the open minute's sets
    // Counts of closed sets, summed each time a minute closes.
    std::map<int, std::pair<int64_t, int64_t>> final;  // carried counts
    std::set<int> exists, closed;
    std::set<std::string> day_ips, day_uvs, uris;
    std::map<std::string, int64_t> sessions;
    std::set<int> touched;
    std::set<std::string> touched_sessions;
  } m;
  // Closing a minute once adds its set sizes to the carried counts and drops the sets; missing or
  // already closed minutes are ignored.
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
    // About one request in twenty is set back by up to 399 seconds, which can reopen an earlier
    // minute.
    const int64_t when = next(20) == 0 ? t - static_cast<int64_t>(next(400)) : t;  // late ones
    Req q{.t = when,
          .ip = "10.0.0." + std::to_string(next(30)),
          .uri = uris[next(std::size(uris))],
          .ua = agents[next(std::size(agents))]};
    Classified c = Feed(a, q);
    // With 20000 steps of 0 to 3 seconds from 10:05 the stream stays within the same day.
    ASSERT_EQ(c.date, kDay0);

    const int k = c.hour * 100 + c.minute;
    // A change of minute closes the previous one, as a later return to it starts new sets.
    if (k != m.cur) {
      close(m.cur);
      m.cur = k;
    }
    m.exists.insert(k);
    m.closed.erase(k);  // a late request reopens a closed minute with empty sets
    m.touched.insert(k);
    m.uris.insert(q.uri);
    // Only page URIs feed the address, visitor and session sets; every URI counts toward the day's
    // URI set.
    if (c.is_page_uri) {
      const std::string uv = q.ip + "|" + q.ua;
      m.ips[k].insert(q.ip);
      m.uvs[k].insert(uv);
      m.day_ips.insert(q.ip);
      m.day_uvs.insert(uv);
      ++m.sessions[uv];
      m.touched_sessions.insert(uv);
    }

    // A flush comes about once in 500 requests, on average.
    if (next(500) == 0) {
      Snapshot s = a.Flush();
      // Each minute touched since the previous flush is reported, and no other.
      ASSERT_EQ(s.minutes.size(), m.touched.size());
      for (int key : m.touched) {
        const MinuteDelta* d = MinuteOf(s, key / 100, key % 100);
        ASSERT_NE(d, nullptr);
        // The expected count for a minute is what was carried from earlier closes plus its live
        // set.
        const int64_t live_ips = m.ips.contains(key) ? static_cast<int64_t>(m.ips[key].size()) : 0;
        const int64_t live_uvs = m.uvs.contains(key) ? static_cast<int64_t>(m.uvs[key].size()) : 0;
        EXPECT_EQ(d->ip_count, m.final[key].first + live_ips) << key;
        EXPECT_EQ(d->uv_count, m.final[key].second + live_uvs) << key;
      }
      EXPECT_EQ(s.day_unique_ips, static_cast<int64_t>(m.day_ips.size()));
      EXPECT_EQ(s.day_unique_uvs, static_cast<int64_t>(m.day_uvs.size()));
      EXPECT_EQ(s.day_unique_uris, static_cast<int64_t>(m.uris.size()));
      // Only sessions touched since the last flush are sent, each with its full request count.
      ASSERT_EQ(s.sessions.size(), m.touched_sessions.size());
      for (const SessionSnap& x : s.sessions) {
        EXPECT_EQ(x.request, m.sessions[x.ip + "|" + x.ua]);
      }
      // The touched sets restart so the next flush is checked only against its own changes.
      m.touched.clear();
      m.touched_sessions.clear();
    }
  }
}

}  // namespace
}  // namespace kestrovan::agg
