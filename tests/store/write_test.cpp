/*
 * Tests how Store::Write merges agg::Snapshot values into its SQLite tables. Each test opens a
 * fresh store in a temporary directory, writes one or more snapshots and reads the result back
 * through the store's Database using the testutil helpers. ConflictRules and
 * EveryDayTotalKeepsTheLargerValue pin the merge rule of each column (sum, maximum, minimum, keep
 * or replace) when two writes hit the same row. The remaining tests cover a zero date, a snapshot
 * without minutes, the day row's updated_at, a reopened store writing the same snapshot again, and
 * write failures caused by a held lock or an aborting trigger. A fixed StoreOptions::clock makes
 * timestamp columns such as updated_at and agent_run's ts predictable.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::TempDir;
using namespace testutil;

constexpr int kDate = 20240501;
constexpr int64_t kSite = 1;

// Every case starts from this snapshot, which has only date and site set. Each write therefore
// touches only the rows the case adds, plus the day and run rows that even an empty snapshot
// writes.
agg::Snapshot Empty() {
  agg::Snapshot s;
  s.date = kDate;
  s.site_id = kSite;
  return s;
}

// The date, site, hour and minute are fixed, so two deltas built from this land on the same
// metric_minute row and meet in its conflict rule.
agg::MinuteDelta Minute() {
  agg::MinuteDelta m;
  m.date = kDate;
  m.site_id = kSite;
  m.hour = 8;
  m.minute = 30;
  return m;
}

// One conflict rule: write `first`, then `second` (each applied to an empty
// snapshot), then `query` must return `want`.
struct RuleCase {
  const char* name;
  // Each callback edits its own fresh Empty() snapshot. first is written before second, and that
  // order matters for rules that keep the first value or take the newer one.
  std::function<void(agg::Snapshot&)> first, second;
  const char* query;
  // Compared with the single value the query returns. Cases that check several columns fold them
  // into one number, e.g. status_ok * 10 + status_err.
  Value want;
};

// These pick the int64_t or double alternative explicitly, so expected values in the table read as
// I(12) or D(0.75).
Value I(int64_t v) { return Value(v); }
Value D(double v) { return Value(v); }

std::function<void(agg::Snapshot&)> MinuteWith(std::function<void(agg::MinuteDelta&)> f) {
  return [f](agg::Snapshot& s) {
    agg::MinuteDelta m = Minute();
    f(m);
    s.minutes.push_back(m);
  };
}
std::function<void(agg::Snapshot&)> URIWith(std::function<void(agg::URIDimDelta&)> f) {
  return [f](agg::Snapshot& s) {
    agg::URIDimDelta u{.uri = "/u"};
    f(u);
    s.uris.push_back(u);
  };
}
std::function<void(agg::Snapshot&)> IPWith(std::function<void(agg::IPDimSnap&)> f) {
  return [f](agg::Snapshot& s) {
    agg::IPDimSnap ip;
    ip.ip = "10.0.0.1";
    f(ip);
    s.ips.push_back(ip);
  };
}
std::function<void(agg::Snapshot&)> SessionWith(std::function<void(agg::SessionSnap&)> f) {
  return [f](agg::Snapshot& s) {
    agg::SessionSnap v;
    v.key = "k";
    v.ip = "10.0.0.1";
    v.date = kDate;
    f(v);
    s.sessions.push_back(v);
  };
}
std::function<void(agg::Snapshot&)> MissingWith(std::function<void(agg::MissingSnap&)> f) {
  return [f](agg::Snapshot& s) {
    agg::MissingSnap m{.path = "/x"};
    f(m);
    s.missing.push_back(m);
  };
}
std::function<void(agg::Snapshot&)> SpiderWith(std::function<void(agg::SpiderDimSnap&)> f) {
  return [f](agg::Snapshot& s) {
    agg::SpiderDimSnap c{.spider_id = 3, .name = "Bingbot"};
    f(c);
    s.spiders.push_back(c);
  };
}

// Each case gets its own temporary database, so rows left by one case never reach another case's
// query.
TEST(StoreWrite, ConflictRules) {
  // The combined expectations decode digit by digit. In minute counters, four columns each of 1+2
  // give 12. In ip counts, max(3,1)=3 and max(1,5)=5 give 35. For spider fake and hours, fake
  // 1+2=3, h5 4+2=6 and h23 1+3=4 give 30604. For spider total, only total_delta is added (10 then
  // 3), giving 13, and with fake 0 that is 1300.
  const RuleCase cases[] = {
      // metric_minute
      {"minute request add", MinuteWith([](auto& m) { m.request = 7; }),
       MinuteWith([](auto& m) { m.request = 5; }), "SELECT request FROM metric_minute", I(12)},
      {"minute sec_request max", MinuteWith([](auto& m) { m.sec_req = 6; }),
       MinuteWith([](auto& m) { m.sec_req = 4; }), "SELECT sec_request FROM metric_minute", I(6)},
      {"minute sec_sent max", MinuteWith([](auto& m) { m.sec_sent_bytes = 1; }),
       MinuteWith([](auto& m) { m.sec_sent_bytes = 9; }),
       "SELECT sec_sent_bytes FROM metric_minute", I(9)},
      {"minute take_sum add", MinuteWith([](auto& m) { m.take_sum = 0.25; }),
       MinuteWith([](auto& m) { m.take_sum = 0.5; }), "SELECT take_sum FROM metric_minute",
       D(0.75)},
      {"minute take_count add", MinuteWith([](auto& m) { m.take_count = 2; }),
       MinuteWith([](auto& m) { m.take_count = 3; }), "SELECT take_count FROM metric_minute", I(5)},
      {"minute take_max max", MinuteWith([](auto& m) { m.take_max = 1.5; }),
       MinuteWith([](auto& m) { m.take_max = 0.5; }), "SELECT take_max FROM metric_minute", D(1.5)},
      {"minute counters add",
       MinuteWith([](auto& m) { m.status_404 = m.status_other = m.spider = m.gzip = 1; }),
       MinuteWith([](auto& m) { m.status_404 = m.status_other = m.spider = m.gzip = 2; }),
       "SELECT status_404 + status_other + spider + gzip FROM metric_minute", I(12)},
      {"minute uv_count max", MinuteWith([](auto& m) { m.ip_count = m.uv_count = 5; }),
       MinuteWith([](auto& m) { m.ip_count = m.uv_count = 3; }),
       "SELECT ip_count + uv_count FROM metric_minute", I(10)},
      // metric_day
      {"day request max", [](auto& s) { s.day_totals.request = 1000; },
       [](auto& s) { s.day_totals.request = 800; }, "SELECT request FROM metric_day", I(1000)},
      {"day bytes max", [](auto& s) { s.day_totals.sent_bytes = 5; },
       [](auto& s) { s.day_totals.sent_bytes = 8; }, "SELECT sent_bytes FROM metric_day", I(8)},
      {"day unique max", [](auto& s) { s.day_unique_uris = 9; },
       [](auto& s) { s.day_unique_uris = 4; }, "SELECT unique_uri FROM metric_day", I(9)},
      // dim_uri
      {"uri request add", URIWith([](auto& u) { u.request = 2; }),
       URIWith([](auto& u) { u.request = 3; }), "SELECT request FROM dim_uri", I(5)},
      {"uri take_max max", URIWith([](auto& u) { u.take_max = 2; }),
       URIWith([](auto& u) { u.take_max = 1; }), "SELECT take_max FROM dim_uri", D(2)},
      {"uri unique_ip max", URIWith([](auto& u) { u.unique_ip = 4; }),
       URIWith([](auto& u) { u.unique_ip = 2; }), "SELECT unique_ip FROM dim_uri", I(4)},
      {"uri last_time max", URIWith([](auto& u) { u.last_time = 200; }),
       URIWith([](auto& u) { u.last_time = 100; }), "SELECT last_time FROM dim_uri", I(200)},
      {"uri status add", URIWith([](auto& u) { u.status_ok = 1, u.status_err = 1; }),
       URIWith([](auto& u) { u.status_ok = 1, u.status_err = 1; }),
       "SELECT status_ok * 10 + status_err FROM dim_uri", I(22)},
      // dim_ip
      {"ip request add", IPWith([](auto& ip) { ip.request = 1; }),
       IPWith([](auto& ip) { ip.request = 1; }), "SELECT request FROM dim_ip", I(2)},
      {"ip is_fake max", IPWith([](auto& ip) { ip.fake = true; }),
       IPWith([](auto& ip) { ip.fake = false; }), "SELECT is_fake FROM dim_ip", I(1)},
      {"ip spider_id max", IPWith([](auto& ip) { ip.spider_id = 4; }),
       IPWith([](auto& ip) { ip.spider_id = 0; }), "SELECT spider_id FROM dim_ip", I(4)},
      {"ip counts max", IPWith([](auto& ip) { ip.ua_count = 3, ip.uri_count = 1; }),
       IPWith([](auto& ip) { ip.ua_count = 1, ip.uri_count = 5; }),
       "SELECT ua_count * 10 + uri_count FROM dim_ip", I(35)},
      {"ip first_time stored 0 takes new", IPWith([](auto& ip) { ip.first_time = 0; }),
       IPWith([](auto& ip) { ip.first_time = 50; }), "SELECT first_time FROM dim_ip", I(50)},
      {"ip first_time min", IPWith([](auto& ip) { ip.first_time = 100; }),
       IPWith([](auto& ip) { ip.first_time = 90; }), "SELECT first_time FROM dim_ip", I(90)},
      {"ip first_time keeps earlier", IPWith([](auto& ip) { ip.first_time = 90; }),
       IPWith([](auto& ip) { ip.first_time = 100; }), "SELECT first_time FROM dim_ip", I(90)},
      {"ip first_time new 0 ignored", IPWith([](auto& ip) { ip.first_time = 100; }),
       IPWith([](auto& ip) { ip.first_time = 0; }), "SELECT first_time FROM dim_ip", I(100)},
      {"ip last_time max", IPWith([](auto& ip) { ip.last_time = 100; }),
       IPWith([](auto& ip) { ip.last_time = 90; }), "SELECT last_time FROM dim_ip", I(100)},
      {"ip ua_id new when set", IPWith([](auto& ip) { ip.ua = "a"; }),
       IPWith([](auto& ip) { ip.ua = "b"; }),
       "SELECT ua_id = (SELECT id FROM dict_ua WHERE val = 'b') FROM dim_ip", I(1)},
      {"ip ua_id kept for empty UA", IPWith([](auto& ip) { ip.ua = "a"; }),
       IPWith([](auto& ip) { ip.ua = ""; }),
       "SELECT ua_id = (SELECT id FROM dict_ua WHERE val = 'a') FROM dim_ip", I(1)},
      // dim_referer, dim_status, dim_method, dim_ua, dim_browser, dim_os
      {"referer add, empty is id 0",
       [](auto& s) {
         // The expected 325 reads as referer_id 0 for the empty referer, request 1+2=3, spider
         // 1+0=1 and sent_bytes 10+5=15.
         s.referers.push_back({"", 1, 1, 10});
       },
       [](auto& s) {
         s.referers.push_back({"", 2, 0, 5});
       },
       "SELECT referer_id * 1000 + request * 100 + spider * 10 + sent_bytes FROM dim_referer",
       I(3 * 100 + 1 * 10 + 15)},
      {"status count add",
       [](auto& s) {
         // Counts add across writes: 2 and 3 give 5 here. The method, ua, browser and os cases
         // follow the same pattern.
         s.status = {{404, 2}};
       },
       [](auto& s) {
         s.status = {{404, 3}};
       },
       "SELECT count FROM dim_status WHERE status = 404", I(5)},
      {"method count add",
       [](auto& s) {
         s.methods = {{"GET", 2}};
       },
       [](auto& s) {
         s.methods = {{"GET", 3}};
       },
       "SELECT count FROM dim_method JOIN dict_method d ON d.id = method_id WHERE d.val = 'GET'",
       I(5)},
      {"ua count add",
       [](auto& s) {
         s.uas = {{"curl", 2}};
       },
       [](auto& s) {
         s.uas = {{"curl", 1}};
       },
       "SELECT count FROM dim_ua", I(3)},
      {"browser count add",
       [](auto& s) {
         s.browsers = {{"Firefox", 2}};
       },
       [](auto& s) {
         s.browsers = {{"Firefox", 2}};
       },
       "SELECT count FROM dim_browser WHERE browser = 'Firefox'", I(4)},
      {"os count add",
       [](auto& s) {
         s.oses = {{"Linux", 1}};
       },
       [](auto& s) {
         s.oses = {{"Linux", 1}};
       },
       "SELECT count FROM dim_os WHERE os = 'Linux'", I(2)},
      // spider, dim_spider: absolute day values overwrite
      {"spider total adds deltas", SpiderWith([](auto& c) { c.total = c.total_delta = 10; }),
       SpiderWith([](auto& c) { c.total = 13, c.total_delta = 3; }),
       "SELECT total * 100 + fake FROM dim_spider", I(1300)},
      {"spider fake and hours add deltas",
       SpiderWith([](auto& c) { c.fake_delta = 1, c.hours_delta[5] = 4, c.hours_delta[23] = 1; }),
       SpiderWith([](auto& c) { c.fake_delta = 2, c.hours_delta[5] = 2, c.hours_delta[23] = 3; }),
       "SELECT fake * 10000 + h5 * 100 + h23 FROM dim_spider", I(30604)},
      {"spider name new", SpiderWith([](auto& c) { c.name = "old"; }),
       SpiderWith([](auto& c) { c.name = "new"; }), "SELECT name FROM spider WHERE id = 3",
       Value(std::string("new"))},
      // The host of a named crawler is its operator's domains (id 3 has none).
      {"spider host of a named crawler", SpiderWith([](auto& c) { c.spider_id = 1; }),
       SpiderWith([](auto& c) { c.spider_id = 1; }), "SELECT host FROM spider WHERE id = 1",
       Value(std::string("baidu.com baidu.jp"))},
      {"spider host empty without a domain", SpiderWith([](auto& c) { c.name = "x"; }),
       SpiderWith([](auto& c) { c.name = "y"; }), "SELECT host FROM spider WHERE id = 3",
       Value(std::string(""))},
      // session
      {"session request adds deltas", SessionWith([](auto& v) { v.request = v.request_delta = 3; }),
       SessionWith([](auto& v) { v.request = 5, v.request_delta = 2; }),
       "SELECT request FROM session", I(5)},
      {"session restarted replaces request, start and entry page", SessionWith([](auto& v) {
         // A plain second write would give request 5+2=7, start 100 and entry page /a. With
         // restarted set, the expected row takes request, start, end and entry page from the
         // second write instead.
         v.request = v.request_delta = 5, v.start_time = 100, v.end_time = 200, v.in_uri = "/a";
       }),
       SessionWith([](auto& v) {
         v.request = v.request_delta = 2, v.restarted = true;
         v.start_time = 4000, v.end_time = 4100, v.in_uri = "/b";
       }),
       "SELECT request || ' ' || start_time || ' ' || end_time || ' ' || "
       "(SELECT val FROM dict_uri WHERE id = in_uri_id) FROM session",
       Value(std::string("2 4000 4100 /b"))},
      {"session start min end max",
       SessionWith([](auto& v) { v.start_time = 100, v.end_time = 200; }),
       SessionWith([](auto& v) { v.start_time = 150, v.end_time = 180; }),
       "SELECT start_time * 1000 + end_time FROM session", I(100200)},
      {"session entry page kept, last page and ua new",
       SessionWith([](auto& v) { v.in_uri = "/a", v.last_uri = "/b", v.ua = "u1"; }),
       SessionWith([](auto& v) { v.in_uri = "/c", v.last_uri = "/d", v.ua = "u2"; }),
       "SELECT (SELECT val FROM dict_uri WHERE id = in_uri_id) || (SELECT val FROM dict_uri WHERE "
       "id = last_uri_id) || (SELECT val FROM dict_ua WHERE id = ua_id) FROM session",
       Value(std::string("/a/du2"))},
      {"session ip, referer, device, browser kept",
       SessionWith([](auto& v) { v.referer = "r1", v.device = "pc", v.browser = "Chrome"; }),
       SessionWith([](auto& v) {
         // None of these four fields is taken from the second write; the expected text is built
         // only from the first write's values.
         v.ip = "10.9.9.9", v.referer = "r2", v.device = "mobile", v.browser = "Safari";
       }),
       "SELECT (SELECT val FROM dict_ip WHERE id = ip_id) || (SELECT val FROM dict_referer WHERE "
       "id = referer_id) || device || browser FROM session",
       Value(std::string("10.0.0.1r1pcChrome"))},
      // slow: insert or ignore
      {"slow identical stored once",
       [](auto& s) {
         // This row differs from the first only in method and status, yet the expected 1200 means
         // a single row with status 200. Those fields do not make a slow row distinct, and the
         // first row stays.
         s.slow.push_back({kDate, "/s", "1.1.1.1", "GET", 200, 1.5, 100});
       },
       [](auto& s) {
         s.slow.push_back({kDate, "/s", "1.1.1.1", "POST", 500, 1.5, 100});
       },
       "SELECT COUNT(*) * 1000 + status FROM slow", I(1200)},
      {"slow other duration stored",
       [](auto& s) {
         // Changing only the duration, from 1.5 to 1.6, yields a second row, so the duration is
         // part of what distinguishes slow entries.
         s.slow.push_back({kDate, "/s", "1.1.1.1", "GET", 200, 1.5, 100});
       },
       [](auto& s) {
         s.slow.push_back({kDate, "/s", "1.1.1.1", "GET", 200, 1.6, 100});
       },
       "SELECT COUNT(*) FROM slow", I(2)},
      // missing_path
      {"missing count add, spider max", MissingWith([](auto& m) { m.count = 2, m.spider = true; }),
       MissingWith([](auto& m) { m.count = 3, m.spider = false; }),
       "SELECT count * 10 + spider FROM missing_path", I(51)},
      {"missing first_time like dim_ip", MissingWith([](auto& m) { m.first_time = 100; }),
       MissingWith([](auto& m) { m.first_time = 0; }), "SELECT first_time FROM missing_path",
       I(100)},
      {"missing first_time min", MissingWith([](auto& m) { m.first_time = 100; }),
       MissingWith([](auto& m) { m.first_time = 60; }), "SELECT first_time FROM missing_path",
       I(60)},
      {"missing last_time max, status kept",
       MissingWith([](auto& m) { m.last_time = 100, m.status = 404; }),
       MissingWith([](auto& m) { m.last_time = 50, m.status = 410; }),
       "SELECT last_time * 1000 + status FROM missing_path", I(100404)},
      // agent_run: one row per second and site; each write carries running
      // totals, so two flushes in one second keep the later (larger) figures
      {"agent_run same second keeps the larger", [](auto& s) { s.run_totals.request = 10; },
       [](auto& s) { s.run_totals.request = 15, s.run_totals.filtered_out = 2; },
       "SELECT COUNT(*) * 1000 + parsed * 10 + filtered FROM agent_run", I(1152)},
  };
  for (const RuleCase& c : cases) {
    // All cases share one test, so the case name in the trace is what identifies the rule that
    // failed.
    SCOPED_TRACE(c.name);
    TempDir dir;
    StoreOptions opts;
    // A fixed clock puts both writes in the same second. The agent_run case needs that for its two
    // flushes to meet in one row: 1152 is one row, with parsed 15 and filtered 2.
    opts.clock = [] { return int64_t{1714550000}; };
    auto st = MustOpen(dir.File("main.db"), opts);
    ASSERT_TRUE(st);
    // Both snapshots are built from Empty() before either is written, so second never contains
    // first's rows.
    agg::Snapshot a = Empty(), b = Empty();
    c.first(a);
    c.second(b);
    ASSERT_TRUE(st->Write(a));
    ASSERT_TRUE(st->Write(b));
    EXPECT_EQ(Query(st->DB(), c.query), c.want);
  }
}

// Every day total of metric_day is an absolute figure: a snapshot carries the
// day so far, so a later snapshot (or another process's) with a smaller value
// must not lower it, nor add to it, and a larger one replaces it. One column
// at a time, so that a rule that reads the wrong column shows as well.
TEST(StoreWrite, EveryDayTotalKeepsTheLargerValue) {
  // Each entry pairs a metric_day column with the snapshot field that feeds it. The unique_*
  // columns come from the day_unique_* fields; the rest come from day_totals.
  struct DayColumn {
    const char* column;
    std::function<void(agg::Snapshot&, int64_t)> set;
  } columns[] = {
      {"request", [](auto& s, int64_t v) { s.day_totals.request = v; }},
      {"page_request", [](auto& s, int64_t v) { s.day_totals.page_request = v; }},
      {"pv", [](auto& s, int64_t v) { s.day_totals.pv = v; }},
      {"spider_request", [](auto& s, int64_t v) { s.day_totals.spider_req = v; }},
      {"fake_spider_request", [](auto& s, int64_t v) { s.day_totals.fake_spider = v; }},
      {"slow_count", [](auto& s, int64_t v) { s.day_totals.slow_count = v; }},
      {"sent_bytes", [](auto& s, int64_t v) { s.day_totals.sent_bytes = v; }},
      {"recv_bytes", [](auto& s, int64_t v) { s.day_totals.recv_bytes = v; }},
      {"unique_ip", [](auto& s, int64_t v) { s.day_unique_ips = v; }},
      {"unique_uv", [](auto& s, int64_t v) { s.day_unique_uvs = v; }},
      {"unique_uri", [](auto& s, int64_t v) { s.day_unique_uris = v; }},
  };
  // This sum of all eleven columns equals want only if every column other than the one set stays
  // zero. That catches a setter or rule that feeds the wrong column.
  const std::string all =
      "SELECT request + page_request + pv + spider_request + fake_spider_request + slow_count"
      " + sent_bytes + recv_bytes + unique_ip + unique_uv + unique_uri FROM metric_day";
  for (const DayColumn& c : columns) {
    SCOPED_TRACE(c.column);
    TempDir dir;
    // Each column gets a fresh database, so its 10, 4, 15 sequence starts with no metric_day row.
    auto st = MustOpen(dir.File("main.db"));
    ASSERT_TRUE(st);
    const std::string one = fmt::format("SELECT {} FROM metric_day", c.column);
    // Written in turn: the first value, a smaller one, a larger one.
    const std::pair<int64_t, int64_t> steps[] = {{10, 10}, {4, 10}, {15, 15}};
    // Writing 10, 4 and 15 expects 10, 10 and 15. The smaller 4 neither lowers nor adds to the
    // stored 10, and 15 replaces it.
    for (const auto& [value, want] : steps) {
      agg::Snapshot s = Empty();
      c.set(s, value);
      ASSERT_TRUE(st->Write(s));
      EXPECT_EQ(Query(st->DB(), one), I(want)) << "after writing " << value;
      EXPECT_EQ(Query(st->DB(), all), I(want)) << "another column changed";
    }
  }
}

TEST(StoreWrite, DateZeroWritesNothing) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  // FullSnapshot fills every table, so zero rows in all 23 listed tables shows that a date-0
  // snapshot is dropped entirely, dictionaries and agent_run included.
  agg::Snapshot s = FullSnapshot(kDate, kSite);
  s.date = 0;
  // The write still reports success; dropping the snapshot is not treated as an error.
  ASSERT_TRUE(st->Write(s));
  for (const auto& t : MainTables()) EXPECT_EQ(Count(st->DB(), t), 0) << t;
}

TEST(StoreWrite, SnapshotWithoutMinutesStillWritesDayAndRun) {
  TempDir dir;
  StoreOptions opts;
  opts.clock = [] { return int64_t{1714550000}; };
  auto st = MustOpen(dir.File("main.db"), opts);
  ASSERT_TRUE(st);
  // Empty() has no minutes, yet one metric_day row and one agent_run row appear, both stamped with
  // the fixed clock value.
  ASSERT_TRUE(st->Write(Empty()));
  EXPECT_EQ(Count(st->DB(), "metric_minute"), 0);
  EXPECT_EQ(Count(st->DB(), "metric_day"), 1);
  EXPECT_EQ(Int(st->DB(), "SELECT updated_at FROM metric_day"), 1714550000);
  EXPECT_EQ(Int(st->DB(), "SELECT ts FROM agent_run"), 1714550000);
}

TEST(StoreWrite, DayRowKeepsLargerTotalsAndRefreshesUpdatedAt) {
  TempDir dir;
  int64_t now = 100;
  StoreOptions opts;
  // The lambda captures now by reference, so changing now between writes changes the time Write
  // reads.
  opts.clock = [&] { return now; };
  auto st = MustOpen(dir.File("main.db"), opts);
  ASSERT_TRUE(st);
  agg::Snapshot s = Empty();
  s.day_totals.request = 1000;
  ASSERT_TRUE(st->Write(s));
  now = 200;
  s.day_totals.request = 800;
  ASSERT_TRUE(st->Write(s));
  // 1000200 is request 1000 times 1000 plus updated_at 200. The smaller 800 was not kept, but the
  // second write still refreshed the timestamp.
  EXPECT_EQ(Int(st->DB(), "SELECT request * 1000 + updated_at FROM metric_day"), 1000200);
}

TEST(StoreWrite, SameSnapshotFromANewProcessAddsDeltasOnly) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  const agg::Snapshot s = FullSnapshot(kDate, kSite);
  std::string day, slow, minute;
  {
    // This Store is destroyed at the end of the block, so the second MustOpen builds a new Store
    // on the same file.
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Write(s));
    day = Dump(st->DB(), "metric_day");
    slow = Dump(st->DB(), "slow");
  }
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(s));
  Database& db = st->DB();
  // Per-request sums go from 3 to 6 because FullSnapshot's deltas are added again. Peaks such as
  // sec_request and the absolute day figures stay as written once.
  EXPECT_EQ(Int(db, "SELECT request FROM metric_minute"), 6);
  EXPECT_EQ(Int(db, "SELECT sec_request FROM metric_minute"), 2);  // a peak, not doubled
  EXPECT_EQ(Int(db, "SELECT request FROM dim_uri"), 4);
  EXPECT_EQ(Int(db, "SELECT request FROM dim_ip"), 6);
  EXPECT_EQ(Int(db, "SELECT request FROM dim_referer"), 2);
  EXPECT_EQ(Int(db, "SELECT count FROM dim_status"), 6);
  EXPECT_EQ(Int(db, "SELECT count FROM dim_method"), 6);
  EXPECT_EQ(Int(db, "SELECT count FROM dim_ua"), 6);
  EXPECT_EQ(Int(db, "SELECT count FROM dim_browser"), 6);
  EXPECT_EQ(Int(db, "SELECT count FROM dim_os"), 6);
  EXPECT_EQ(Int(db, "SELECT count FROM missing_path"), 2);
  // updated_at may differ by the clock; compare the figures.
  EXPECT_EQ(Int(db, "SELECT request * 100 + pv * 10 + unique_uri FROM metric_day"), 322);
  // 322 is request 3, pv 2 and unique_uri 2, unchanged from the first write. 202 is total 2 and
  // h10 2, one delta added per write.
  EXPECT_EQ(Int(db, "SELECT total * 100 + h10 FROM dim_spider"), 202);
  EXPECT_EQ(Int(db, "SELECT request FROM session"), 4);
  // slow is compared as a whole dump: the identical entry is not inserted a second time.
  EXPECT_EQ(Dump(db, "slow"), slow);
  EXPECT_EQ(Count(db, "dict_uri"), 3);  // /a?x=1, /b, /slow: no duplicates
}

// The write lock of another connection outlasting the busy timeout fails the
// write at its start; nothing changes, and the next write succeeds.
TEST(StoreWriteFailure, LockedDatabaseLeavesTablesUnchanged) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  StoreOptions opts;
  // A 30 ms busy timeout makes the blocked write give up quickly rather than wait on the lock held
  // below.
  opts.busy_timeout_ms = 30;
  auto st = MustOpen(path, opts);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(FullSnapshot(kDate, kSite)));
  const std::string before = DumpAll(st->DB());

  Database other = MustOpenDB(path);
  // An immediate transaction takes SQLite's write lock at once and keeps it until Rollback, so
  // st's write meets a held lock.
  auto hold = other.Begin(TxMode::kImmediate);
  ASSERT_TRUE(hold);
  agg::Snapshot s = FullSnapshot(kDate, kSite);
  // The extra URI tells the two writes apart: it must be absent after the failed write and present
  // after the retry.
  s.uris.push_back({.uri = "/new-while-locked", .request = 1});
  auto w = st->Write(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "database is locked");
  hold->Rollback();
  // The whole dump, sqlite_sequence included, matching the earlier one shows that the failed write
  // left no row, dictionary string or id counter behind.
  EXPECT_EQ(DumpAll(st->DB()), before);
  ASSERT_TRUE(st->Write(s));
  EXPECT_EQ(Int(st->DB(),
                "SELECT COUNT(*) FROM dim_uri d JOIN dict_uri u ON u.id = d.uri_id "
                "WHERE u.val = '/new-while-locked'"),
            1);
}

// A failure in the middle of a snapshot (here a trigger on the second-last
// table) rolls back every earlier upsert and every new dictionary string, and
// the ids learned in that transaction do not survive in the caches.
TEST(StoreWriteFailure, MidSnapshotFailureRollsBackEverythingAndCaches) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(FullSnapshot(kDate, kSite)));
  const std::string before = DumpAll(st->DB());

  Database other = MustOpenDB(path);
  ASSERT_TRUE(
      other.Exec("CREATE TRIGGER boom BEFORE INSERT ON missing_path "
                 "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  agg::Snapshot s = FullSnapshot(kDate, kSite);
  // Three new strings are added: a URI, an IP carrying a new UA, and a method. The failed write
  // would give them dictionary ids, which the rollback must remove.
  s.uris.push_back({.uri = "/fresh", .request = 1});
  s.ips.push_back({.ip = "9.9.9.9", .request = 1, .ua = "fresh-ua"});
  s.methods.push_back({"PUT", 1});
  auto w = st->Write(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "boom");
  EXPECT_FALSE(st->DB().InTransaction());
  EXPECT_EQ(DumpAll(st->DB()), before);

  ASSERT_TRUE(other.Exec("DROP TRIGGER boom"));
  // The rolled-back ids are free again; another string takes the next id.
  // A stale cache would hand "/fresh" that same id.
  auto taken = st->URIID("/someone-else");
  ASSERT_TRUE(taken);
  auto fresh = st->URIID("/fresh");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *taken);
  // Checked through the other connection, so the returned id must match what dict_uri actually
  // stores, not just what st has cached.
  EXPECT_EQ(Int(other, "SELECT id FROM dict_uri WHERE val = '/fresh'"), *fresh);
  // The UA is checked the same way, since dict_ua also received a new string inside the
  // rolled-back transaction.
  auto ua = st->UAID("fresh-ua");
  ASSERT_TRUE(ua);
  EXPECT_EQ(Int(other, "SELECT id FROM dict_ua WHERE val = 'fresh-ua'"), *ua);

  // With the trigger dropped, retrying the same snapshot must succeed, now including its
  // missing_path row.
  ASSERT_TRUE(st->Write(s));
  // Every id stored by the retried write resolves to its string.
  EXPECT_EQ(Int(other,
                "SELECT COUNT(*) FROM dim_uri d LEFT JOIN dict_uri u ON u.id = d.uri_id "
                "WHERE u.val IS NULL"),
            0);
  // The new dim_ip row must resolve to both its own IP and the fresh UA through their
  // dictionaries.
  EXPECT_EQ(Int(other,
                "SELECT COUNT(*) FROM dim_ip d JOIN dict_ip i ON i.id = d.ip_id "
                "JOIN dict_ua a ON a.id = d.ua_id WHERE i.val = '9.9.9.9' AND "
                "a.val = 'fresh-ua'"),
            1);
  EXPECT_EQ(Int(other,
                "SELECT COUNT(*) FROM dim_method d JOIN dict_method m ON "
                "m.id = d.method_id WHERE m.val = 'PUT'"),
            1);
}

}  // namespace
}  // namespace kestrovan::store
