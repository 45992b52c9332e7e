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

agg::Snapshot Empty() {
  agg::Snapshot s;
  s.Date = kDate;
  s.SiteID = kSite;
  return s;
}

agg::MinuteDelta Minute() {
  agg::MinuteDelta m;
  m.Date = kDate;
  m.SiteID = kSite;
  m.Hour = 8;
  m.Minute = 30;
  return m;
}

// One conflict rule: write `first`, then `second` (each applied to an empty
// snapshot), then `query` must return `want`.
struct RuleCase {
  const char* name;
  std::function<void(agg::Snapshot&)> first, second;
  const char* query;
  Value want;
};

Value I(int64_t v) { return Value(v); }
Value D(double v) { return Value(v); }

std::function<void(agg::Snapshot&)> MinuteWith(std::function<void(agg::MinuteDelta&)> f) {
  return [f](agg::Snapshot& s) {
    agg::MinuteDelta m = Minute();
    f(m);
    s.Minutes.push_back(m);
  };
}
std::function<void(agg::Snapshot&)> URIWith(std::function<void(agg::URIDimDelta&)> f) {
  return [f](agg::Snapshot& s) {
    agg::URIDimDelta u{.URI = "/u"};
    f(u);
    s.URIs.push_back(u);
  };
}
std::function<void(agg::Snapshot&)> IPWith(std::function<void(agg::IPDimSnap&)> f) {
  return [f](agg::Snapshot& s) {
    agg::IPDimSnap ip;
    ip.IP = "10.0.0.1";
    f(ip);
    s.IPs.push_back(ip);
  };
}
std::function<void(agg::Snapshot&)> SessionWith(std::function<void(agg::SessionSnap&)> f) {
  return [f](agg::Snapshot& s) {
    agg::SessionSnap v;
    v.Key = "k";
    v.IP = "10.0.0.1";
    v.Date = kDate;
    f(v);
    s.Sessions.push_back(v);
  };
}
std::function<void(agg::Snapshot&)> MissingWith(std::function<void(agg::MissingSnap&)> f) {
  return [f](agg::Snapshot& s) {
    agg::MissingSnap m{.Path = "/x"};
    f(m);
    s.Missing.push_back(m);
  };
}
std::function<void(agg::Snapshot&)> SpiderWith(std::function<void(agg::SpiderDimSnap&)> f) {
  return [f](agg::Snapshot& s) {
    agg::SpiderDimSnap c{.SpiderID = 3, .Name = "Bingbot"};
    f(c);
    s.Spiders.push_back(c);
  };
}

TEST(StoreWrite, ConflictRules) {
  const RuleCase cases[] = {
      // metric_minute
      {"minute request add", MinuteWith([](auto& m) { m.Request = 7; }),
       MinuteWith([](auto& m) { m.Request = 5; }), "SELECT request FROM metric_minute", I(12)},
      {"minute sec_request max", MinuteWith([](auto& m) { m.SecReq = 6; }),
       MinuteWith([](auto& m) { m.SecReq = 4; }), "SELECT sec_request FROM metric_minute", I(6)},
      {"minute sec_sent max", MinuteWith([](auto& m) { m.SecSentBytes = 1; }),
       MinuteWith([](auto& m) { m.SecSentBytes = 9; }), "SELECT sec_sent_bytes FROM metric_minute",
       I(9)},
      {"minute take_sum add", MinuteWith([](auto& m) { m.TakeSum = 0.25; }),
       MinuteWith([](auto& m) { m.TakeSum = 0.5; }), "SELECT take_sum FROM metric_minute", D(0.75)},
      {"minute take_count add", MinuteWith([](auto& m) { m.TakeCount = 2; }),
       MinuteWith([](auto& m) { m.TakeCount = 3; }), "SELECT take_count FROM metric_minute", I(5)},
      {"minute take_max max", MinuteWith([](auto& m) { m.TakeMax = 1.5; }),
       MinuteWith([](auto& m) { m.TakeMax = 0.5; }), "SELECT take_max FROM metric_minute", D(1.5)},
      {"minute counters add",
       MinuteWith([](auto& m) { m.Status404 = m.StatusOther = m.Spider = m.Gzip = 1; }),
       MinuteWith([](auto& m) { m.Status404 = m.StatusOther = m.Spider = m.Gzip = 2; }),
       "SELECT status_404 + status_other + spider + gzip FROM metric_minute", I(12)},
      {"minute uv_count max", MinuteWith([](auto& m) { m.IPCount = m.UVCount = 5; }),
       MinuteWith([](auto& m) { m.IPCount = m.UVCount = 3; }),
       "SELECT ip_count + uv_count FROM metric_minute", I(10)},
      // metric_day
      {"day request max", [](auto& s) { s.DayTotals.Request = 1000; },
       [](auto& s) { s.DayTotals.Request = 800; }, "SELECT request FROM metric_day", I(1000)},
      {"day bytes max", [](auto& s) { s.DayTotals.SentBytes = 5; },
       [](auto& s) { s.DayTotals.SentBytes = 8; }, "SELECT sent_bytes FROM metric_day", I(8)},
      {"day unique max", [](auto& s) { s.DayUniqueURIs = 9; }, [](auto& s) { s.DayUniqueURIs = 4; },
       "SELECT unique_uri FROM metric_day", I(9)},
      // dim_uri
      {"uri request add", URIWith([](auto& u) { u.Request = 2; }),
       URIWith([](auto& u) { u.Request = 3; }), "SELECT request FROM dim_uri", I(5)},
      {"uri take_max max", URIWith([](auto& u) { u.TakeMax = 2; }),
       URIWith([](auto& u) { u.TakeMax = 1; }), "SELECT take_max FROM dim_uri", D(2)},
      {"uri unique_ip max", URIWith([](auto& u) { u.UniqueIP = 4; }),
       URIWith([](auto& u) { u.UniqueIP = 2; }), "SELECT unique_ip FROM dim_uri", I(4)},
      {"uri last_time max", URIWith([](auto& u) { u.LastTime = 200; }),
       URIWith([](auto& u) { u.LastTime = 100; }), "SELECT last_time FROM dim_uri", I(200)},
      {"uri status add", URIWith([](auto& u) { u.StatusOK = 1, u.StatusErr = 1; }),
       URIWith([](auto& u) { u.StatusOK = 1, u.StatusErr = 1; }),
       "SELECT status_ok * 10 + status_err FROM dim_uri", I(22)},
      // dim_ip
      {"ip request add", IPWith([](auto& ip) { ip.Request = 1; }),
       IPWith([](auto& ip) { ip.Request = 1; }), "SELECT request FROM dim_ip", I(2)},
      {"ip is_fake max", IPWith([](auto& ip) { ip.FAKE = true; }),
       IPWith([](auto& ip) { ip.FAKE = false; }), "SELECT is_fake FROM dim_ip", I(1)},
      {"ip spider_id max", IPWith([](auto& ip) { ip.SpiderID = 4; }),
       IPWith([](auto& ip) { ip.SpiderID = 0; }), "SELECT spider_id FROM dim_ip", I(4)},
      {"ip counts max", IPWith([](auto& ip) { ip.UACount = 3, ip.URICount = 1; }),
       IPWith([](auto& ip) { ip.UACount = 1, ip.URICount = 5; }),
       "SELECT ua_count * 10 + uri_count FROM dim_ip", I(35)},
      {"ip first_time stored 0 takes new", IPWith([](auto& ip) { ip.FirstTime = 0; }),
       IPWith([](auto& ip) { ip.FirstTime = 50; }), "SELECT first_time FROM dim_ip", I(50)},
      {"ip first_time min", IPWith([](auto& ip) { ip.FirstTime = 100; }),
       IPWith([](auto& ip) { ip.FirstTime = 90; }), "SELECT first_time FROM dim_ip", I(90)},
      {"ip first_time keeps earlier", IPWith([](auto& ip) { ip.FirstTime = 90; }),
       IPWith([](auto& ip) { ip.FirstTime = 100; }), "SELECT first_time FROM dim_ip", I(90)},
      {"ip first_time new 0 ignored", IPWith([](auto& ip) { ip.FirstTime = 100; }),
       IPWith([](auto& ip) { ip.FirstTime = 0; }), "SELECT first_time FROM dim_ip", I(100)},
      {"ip last_time max", IPWith([](auto& ip) { ip.LastTime = 100; }),
       IPWith([](auto& ip) { ip.LastTime = 90; }), "SELECT last_time FROM dim_ip", I(100)},
      {"ip ua_id new when set", IPWith([](auto& ip) { ip.UA = "a"; }),
       IPWith([](auto& ip) { ip.UA = "b"; }),
       "SELECT ua_id = (SELECT id FROM dict_ua WHERE val = 'b') FROM dim_ip", I(1)},
      {"ip ua_id kept for empty UA", IPWith([](auto& ip) { ip.UA = "a"; }),
       IPWith([](auto& ip) { ip.UA = ""; }),
       "SELECT ua_id = (SELECT id FROM dict_ua WHERE val = 'a') FROM dim_ip", I(1)},
      // dim_referer, dim_status, dim_method, dim_ua, dim_browser, dim_os
      {"referer add, empty is id 0",
       [](auto& s) {
         s.Referers.push_back({"", 1, 1, 10});
       },
       [](auto& s) {
         s.Referers.push_back({"", 2, 0, 5});
       },
       "SELECT referer_id * 1000 + request * 100 + spider * 10 + sent_bytes FROM dim_referer",
       I(3 * 100 + 1 * 10 + 15)},
      {"status count add",
       [](auto& s) {
         s.Status = {{404, 2}};
       },
       [](auto& s) {
         s.Status = {{404, 3}};
       },
       "SELECT count FROM dim_status WHERE status = 404", I(5)},
      {"method count add",
       [](auto& s) {
         s.Methods = {{"GET", 2}};
       },
       [](auto& s) {
         s.Methods = {{"GET", 3}};
       },
       "SELECT count FROM dim_method JOIN dict_method d ON d.id = method_id WHERE d.val = 'GET'",
       I(5)},
      {"ua count add",
       [](auto& s) {
         s.UAs = {{"curl", 2}};
       },
       [](auto& s) {
         s.UAs = {{"curl", 1}};
       },
       "SELECT count FROM dim_ua", I(3)},
      {"browser count add",
       [](auto& s) {
         s.Browsers = {{"Firefox", 2}};
       },
       [](auto& s) {
         s.Browsers = {{"Firefox", 2}};
       },
       "SELECT count FROM dim_browser WHERE browser = 'Firefox'", I(4)},
      {"os count add",
       [](auto& s) {
         s.OSes = {{"Linux", 1}};
       },
       [](auto& s) {
         s.OSes = {{"Linux", 1}};
       },
       "SELECT count FROM dim_os WHERE os = 'Linux'", I(2)},
      // spider, dim_spider: absolute day values overwrite
      {"spider total adds deltas", SpiderWith([](auto& c) { c.Total = c.TotalDelta = 10; }),
       SpiderWith([](auto& c) { c.Total = 13, c.TotalDelta = 3; }),
       "SELECT total * 100 + fake FROM dim_spider", I(1300)},
      {"spider fake and hours add deltas",
       SpiderWith([](auto& c) { c.FakeDelta = 1, c.HoursDelta[5] = 4, c.HoursDelta[23] = 1; }),
       SpiderWith([](auto& c) { c.FakeDelta = 2, c.HoursDelta[5] = 2, c.HoursDelta[23] = 3; }),
       "SELECT fake * 10000 + h5 * 100 + h23 FROM dim_spider", I(30604)},
      {"spider name new", SpiderWith([](auto& c) { c.Name = "old"; }),
       SpiderWith([](auto& c) { c.Name = "new"; }), "SELECT name FROM spider WHERE id = 3",
       Value(std::string("new"))},
      // session
      {"session request adds deltas", SessionWith([](auto& v) { v.Request = v.RequestDelta = 3; }),
       SessionWith([](auto& v) { v.Request = 5, v.RequestDelta = 2; }),
       "SELECT request FROM session", I(5)},
      {"session restarted replaces request, start and entry page",
       SessionWith([](auto& v) {
         v.Request = v.RequestDelta = 5, v.StartTime = 100, v.EndTime = 200, v.InURI = "/a";
       }),
       SessionWith([](auto& v) {
         v.Request = v.RequestDelta = 2, v.Restarted = true;
         v.StartTime = 4000, v.EndTime = 4100, v.InURI = "/b";
       }),
       "SELECT request || ' ' || start_time || ' ' || end_time || ' ' || "
       "(SELECT val FROM dict_uri WHERE id = in_uri_id) FROM session",
       Value(std::string("2 4000 4100 /b"))},
      {"session start min end max",
       SessionWith([](auto& v) { v.StartTime = 100, v.EndTime = 200; }),
       SessionWith([](auto& v) { v.StartTime = 150, v.EndTime = 180; }),
       "SELECT start_time * 1000 + end_time FROM session", I(100200)},
      {"session entry page kept, last page and ua new",
       SessionWith([](auto& v) { v.InURI = "/a", v.LastURI = "/b", v.UA = "u1"; }),
       SessionWith([](auto& v) { v.InURI = "/c", v.LastURI = "/d", v.UA = "u2"; }),
       "SELECT (SELECT val FROM dict_uri WHERE id = in_uri_id) || (SELECT val FROM dict_uri WHERE "
       "id = last_uri_id) || (SELECT val FROM dict_ua WHERE id = ua_id) FROM session",
       Value(std::string("/a/du2"))},
      {"session ip, referer, device, browser kept",
       SessionWith([](auto& v) { v.Referer = "r1", v.Device = "pc", v.Browser = "Chrome"; }),
       SessionWith([](auto& v) {
         v.IP = "10.9.9.9", v.Referer = "r2", v.Device = "mobile", v.Browser = "Safari";
       }),
       "SELECT (SELECT val FROM dict_ip WHERE id = ip_id) || (SELECT val FROM dict_referer WHERE "
       "id = referer_id) || device || browser FROM session",
       Value(std::string("10.0.0.1r1pcChrome"))},
      // slow: insert or ignore
      {"slow identical stored once",
       [](auto& s) {
         s.Slow.push_back({kDate, "/s", "1.1.1.1", "GET", 200, 1.5, 100});
       },
       [](auto& s) {
         s.Slow.push_back({kDate, "/s", "1.1.1.1", "POST", 500, 1.5, 100});
       },
       "SELECT COUNT(*) * 1000 + status FROM slow", I(1200)},
      {"slow other duration stored",
       [](auto& s) {
         s.Slow.push_back({kDate, "/s", "1.1.1.1", "GET", 200, 1.5, 100});
       },
       [](auto& s) {
         s.Slow.push_back({kDate, "/s", "1.1.1.1", "GET", 200, 1.6, 100});
       },
       "SELECT COUNT(*) FROM slow", I(2)},
      // missing_path
      {"missing count add, spider max", MissingWith([](auto& m) { m.Count = 2, m.Spider = true; }),
       MissingWith([](auto& m) { m.Count = 3, m.Spider = false; }),
       "SELECT count * 10 + spider FROM missing_path", I(51)},
      {"missing first_time like dim_ip", MissingWith([](auto& m) { m.FirstTime = 100; }),
       MissingWith([](auto& m) { m.FirstTime = 0; }), "SELECT first_time FROM missing_path",
       I(100)},
      {"missing first_time min", MissingWith([](auto& m) { m.FirstTime = 100; }),
       MissingWith([](auto& m) { m.FirstTime = 60; }), "SELECT first_time FROM missing_path",
       I(60)},
      {"missing last_time max, status kept",
       MissingWith([](auto& m) { m.LastTime = 100, m.Status = 404; }),
       MissingWith([](auto& m) { m.LastTime = 50, m.Status = 410; }),
       "SELECT last_time * 1000 + status FROM missing_path", I(100404)},
      // agent_run: one row per second and site; each write carries running
      // totals, so two flushes in one second keep the later (larger) figures
      {"agent_run same second keeps the larger", [](auto& s) { s.RunTotals.Request = 10; },
       [](auto& s) { s.RunTotals.Request = 15, s.RunTotals.FilteredOut = 2; },
       "SELECT COUNT(*) * 1000 + parsed * 10 + filtered FROM agent_run", I(1152)},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StoreOptions opts;
    opts.clock = [] { return int64_t{1714550000}; };
    auto st = MustOpen(dir.File("main.db"), opts);
    ASSERT_TRUE(st);
    agg::Snapshot a = Empty(), b = Empty();
    c.first(a);
    c.second(b);
    ASSERT_TRUE(st->Write(a));
    ASSERT_TRUE(st->Write(b));
    EXPECT_EQ(Query(st->DB(), c.query), c.want);
  }
}

TEST(StoreWrite, DateZeroWritesNothing) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  agg::Snapshot s = FullSnapshot(kDate, kSite);
  s.Date = 0;
  ASSERT_TRUE(st->Write(s));
  for (const auto& t : MainTables()) EXPECT_EQ(Count(st->DB(), t), 0) << t;
}

TEST(StoreWrite, SnapshotWithoutMinutesStillWritesDayAndRun) {
  TempDir dir;
  StoreOptions opts;
  opts.clock = [] { return int64_t{1714550000}; };
  auto st = MustOpen(dir.File("main.db"), opts);
  ASSERT_TRUE(st);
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
  opts.clock = [&] { return now; };
  auto st = MustOpen(dir.File("main.db"), opts);
  ASSERT_TRUE(st);
  agg::Snapshot s = Empty();
  s.DayTotals.Request = 1000;
  ASSERT_TRUE(st->Write(s));
  now = 200;
  s.DayTotals.Request = 800;
  ASSERT_TRUE(st->Write(s));
  EXPECT_EQ(Int(st->DB(), "SELECT request * 1000 + updated_at FROM metric_day"), 1000200);
}

TEST(StoreWrite, SameSnapshotFromANewProcessAddsDeltasOnly) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  const agg::Snapshot s = FullSnapshot(kDate, kSite);
  std::string day, slow, minute;
  {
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
  EXPECT_EQ(Int(db, "SELECT total * 100 + h10 FROM dim_spider"), 202);
  EXPECT_EQ(Int(db, "SELECT request FROM session"), 4);
  EXPECT_EQ(Dump(db, "slow"), slow);
  EXPECT_EQ(Count(db, "dict_uri"), 3);  // /a?x=1, /b, /slow: no duplicates
}

// The write lock of another connection outlasting the busy timeout fails the
// write at its start; nothing changes, and the next write succeeds.
TEST(StoreWriteFailure, LockedDatabaseLeavesTablesUnchanged) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  StoreOptions opts;
  opts.busy_timeout_ms = 30;
  auto st = MustOpen(path, opts);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(FullSnapshot(kDate, kSite)));
  const std::string before = DumpAll(st->DB());

  Database other = MustOpenDB(path);
  auto hold = other.Begin(TxMode::kImmediate);
  ASSERT_TRUE(hold);
  agg::Snapshot s = FullSnapshot(kDate, kSite);
  s.URIs.push_back({.URI = "/new-while-locked", .Request = 1});
  auto w = st->Write(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "database is locked");
  hold->Rollback();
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
  s.URIs.push_back({.URI = "/fresh", .Request = 1});
  s.IPs.push_back({.IP = "9.9.9.9", .Request = 1, .UA = "fresh-ua"});
  s.Methods.push_back({"PUT", 1});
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
  EXPECT_EQ(Int(other, "SELECT id FROM dict_uri WHERE val = '/fresh'"), *fresh);
  auto ua = st->UAID("fresh-ua");
  ASSERT_TRUE(ua);
  EXPECT_EQ(Int(other, "SELECT id FROM dict_ua WHERE val = 'fresh-ua'"), *ua);

  ASSERT_TRUE(st->Write(s));
  // Every id stored by the retried write resolves to its string.
  EXPECT_EQ(Int(other,
                "SELECT COUNT(*) FROM dim_uri d LEFT JOIN dict_uri u ON u.id = d.uri_id "
                "WHERE u.val IS NULL"),
            0);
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
