#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::TempDir;
using testing::WriteFile;
using namespace testutil;

TEST(StoreOpen, CreatesDirectoriesAndEveryTable) {
  TempDir dir;
  const std::string path = dir.File("a/b/main.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  struct stat sb;
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  // A umask can only clear bits, so the check is that no permission outside 0755 is set, whatever
  // the umask is.
  EXPECT_EQ(sb.st_mode & 0777 & ~0755, 0u);  // 0755 less the umask
  EXPECT_EQ(st->path(), path);
  for (const auto& t : MainTables()) {
    // SQLite makes sqlite_sequence itself, so it is not looked up by name in sqlite_master.
    if (t == "sqlite_sequence") continue;
    EXPECT_EQ(
        Int(st->DB(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + t + "'"),
        1)
        << t;
  }
  EXPECT_EQ(Int(st->DB(), "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_slow_date'"), 1);
  EXPECT_EQ(Int(st->DB(), "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_minute_site_date'"),
            1);
  EXPECT_EQ(std::get<std::string>(Query(st->DB(), "PRAGMA journal_mode")), "wal");
  EXPECT_EQ(Int(st->DB(), "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(Int(st->DB(), "PRAGMA busy_timeout"), 5000);
  EXPECT_TRUE(st->Close());
  // After Close, calls that need the database return an error message instead of touching a closed
  // connection.
  EXPECT_TRUE(st->Close());  // a second close is a no-op
  EXPECT_EQ(st->SiteID("x").error().message, "主库未打开");
}

// Reopening a filled file applies the schema again; comparing every row plus sqlite_master shows
// that nothing was added, dropped or rewritten.
TEST(StoreOpen, ReopeningRunsTheSchemaAgainAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  std::string before;
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->SiteID("example.com"));
    ASSERT_TRUE(st->Write(FullSnapshot(20240501, 1)));
    before = DumpAll(st->DB()) + Dump(st->DB(), "sqlite_master");
  }
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(DumpAll(st->DB()) + Dump(st->DB(), "sqlite_master"), before);
}

TEST(StoreOpen, Failures) {
  TempDir dir;
  // 8192 bytes of 'x' are not a SQLite file, so applying the schema fails and the message starts
  // with the schema-failure prefix.
  WriteFile(dir.File("junk.db"), std::string(8192, 'x'));
  auto junk = Store::Open(dir.File("junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message.rfind("建表失败: ", 0), 0u) << junk.error().message;

  // A regular file where a directory is needed makes directory creation fail, and the message
  // names mkdir.
  WriteFile(dir.File("file"), "");
  auto blocked = Store::Open(dir.File("file/sub/main.db"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("mkdir"), std::string::npos) << blocked.error().message;
}

TEST(StoreSites, SecondStoreGetsSameIdAndRefreshesUpdatedAtOnly) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  std::atomic<int64_t> clock{1000};
  StoreOptions opts;
  // The clock option supplies the times stored in created_at and updated_at, so the test can move
  // time without sleeping.
  opts.clock = [&] { return clock.load(); };
  auto a = MustOpen(path, opts);
  ASSERT_TRUE(a);
  auto id = a->SiteID("example.com");
  ASSERT_TRUE(id);
  EXPECT_EQ(a->SiteID("example.com"), *id);
  auto other = a->SiteID("other.org");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);

  clock = 2000;
  // Within one Store a repeated name is answered from its cache, so updated_at stays at 1000 after
  // the clock moves.
  EXPECT_EQ(a->SiteID("example.com"), *id);  // cached: no second registration
  EXPECT_EQ(Int(a->DB(), "SELECT updated_at FROM site WHERE name='example.com'"), 1000);

  // A second Store has no cache yet. The same name finds the existing row and keeps its id and
  // created_at; only updated_at takes the new time 2000.
  auto b = MustOpen(path, opts);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SiteID("example.com"), *id);
  EXPECT_EQ(Int(b->DB(), "SELECT COUNT(*) FROM site"), 2);
  EXPECT_EQ(Int(b->DB(), "SELECT created_at FROM site WHERE name='example.com'"), 1000);
  EXPECT_EQ(Int(b->DB(), "SELECT updated_at FROM site WHERE name='example.com'"), 2000);
}

TEST(StoreDict, IdsAreSharedAcrossStoresAndZeroMeansEmpty) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  auto a = MustOpen(path);
  auto b = MustOpen(path);
  ASSERT_TRUE(a && b);
  // The empty text is id 0 in every dictionary and is never stored.
  EXPECT_EQ(a->URIID(""), 0);
  EXPECT_EQ(a->UAID(""), 0);
  EXPECT_EQ(Count(a->DB(), "dict_uri") + Count(a->DB(), "dict_ua"), 0);

  auto u1 = a->URIID("/index.html");
  ASSERT_TRUE(u1);
  EXPECT_EQ(*u1, 1);                        // ids start at 1
  EXPECT_EQ(b->URIID("/index.html"), *u1);  // found by the insert-or-ignore + select
  EXPECT_EQ(a->URIID("/index.html"), *u1);  // cached
  auto u2 = b->URIID("/two");
  ASSERT_TRUE(u2);
  EXPECT_EQ(a->URIID("/two"), *u2);

  // Each shortcut uses its own table.
  EXPECT_EQ(a->IPID("1.1.1.1"), 1);
  // Each dictionary counts from 1 on its own, so the first text in each gets 1.
  EXPECT_EQ(a->RefererID("https://x/"), 1);
  EXPECT_EQ(a->UAID("curl"), 1);
  EXPECT_EQ(a->MethodID("GET"), 1);
  EXPECT_EQ(Int(a->DB(), "SELECT id FROM dict_method WHERE val='GET'"), 1);

  // A third store preloads the dictionaries.
  auto c = MustOpen(path);
  ASSERT_TRUE(c);
  // Store c never inserted these texts, yet gets the same ids.
  EXPECT_EQ(c->URIID("/two"), *u2);
  EXPECT_EQ(c->IPID("1.1.1.1"), 1);
}

// Texts new to the dictionaries get provisional ids from the caches alone,
// one per text; the next write inserts them in the order they were first
// given, and the rows get the ids that looking each up at once would have
// given. A failed write keeps them for the next.
TEST(StoreDict, ProvisionalDetailIDsResolvedInFirstSeenOrder) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->URIID("/known"));
  std::vector<DetailRow> rows(3);
  const auto ids_of = [](const DetailRow& r) {
    return std::vector<int64_t>{r.uri_id, r.ip_id, r.referer_id, r.ua_id, r.method_id};
  };
  const auto take = [&](DetailRow& r, std::string_view uri, std::string_view ip,
                        std::string_view ref, std::string_view ua, std::string_view method) {
    int64_t ids[5];
    st->CachedDetailIDs(uri, ip, ref, ua, method, ids);
    r.uri_id = ids[0];
    r.ip_id = ids[1];
    r.referer_id = ids[2];
    r.ua_id = ids[3];
    r.method_id = ids[4];
  };
  take(rows[0], "/known", "1.1.1.1", "", "ua", "GET");
  take(rows[1], "/b", "2.2.2.2", "https://r/", "ua", "POST");
  take(rows[2], "/a", "1.1.1.1", "", "ua2", "GET");
  EXPECT_EQ(ids_of(rows[0]), (std::vector<int64_t>{1, -2, 0, -2, -2}));
  EXPECT_EQ(ids_of(rows[1]), (std::vector<int64_t>{-2, -3, -2, -2, -3}));
  EXPECT_EQ(ids_of(rows[2]), (std::vector<int64_t>{-3, -2, 0, -3, -2}));
  EXPECT_EQ(Count(st->DB(), "dict_ip"), 0);  // a cache look-up inserts nothing

  // A second connection adds a trigger that makes every dict_method insert fail, so ResolveDetail
  // breaks partway.
  Database other = MustOpenDB(path);
  ASSERT_TRUE(
      other.Exec("CREATE TRIGGER boom BEFORE INSERT ON dict_method "
                 "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  auto failed = st->ResolveDetail(rows);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "boom");
  // The failure leaves no new rows in the other dictionaries either: the count of 1 is the
  // '/known' row alone, and the rows still hold their provisional ids.
  EXPECT_EQ(Count(st->DB(), "dict_uri") + Count(st->DB(), "dict_ip"), 1);
  EXPECT_EQ(ids_of(rows[1]), (std::vector<int64_t>{-2, -3, -2, -2, -3}));
  ASSERT_TRUE(other.Exec("DROP TRIGGER boom"));

  // A text seen again before the write keeps its provisional id; a snapshot
  // written now inserts the waiting texts before its own.
  int64_t again[5];
  // '/a' was given -3 before the failure, and asking again returns that same id, not a new one.
  st->CachedDetailIDs("/a", "", "", "", "", again);
  EXPECT_EQ(again[0], -3);
  // Writing even an empty snapshot first inserts the waiting texts in first-seen order, so '/b'
  // and '/a' follow '/known' as 2 and 3.
  ASSERT_TRUE(st->Write(agg::Snapshot{.date = 20240310, .site_id = 1}));
  EXPECT_EQ(Int(st->DB(), "SELECT id FROM dict_uri WHERE val = '/b'"), 2);
  EXPECT_EQ(Int(st->DB(), "SELECT id FROM dict_uri WHERE val = '/a'"), 3);
  EXPECT_EQ(Int(st->DB(), "SELECT id FROM dict_ip WHERE val = '2.2.2.2'"), 2);
  EXPECT_EQ(Int(st->DB(), "SELECT id FROM dict_ua WHERE val = 'ua2'"), 2);
  EXPECT_EQ(Int(st->DB(), "SELECT id FROM dict_method WHERE val = 'POST'"), 2);

  // Resolving now swaps every provisional id for its final one. Afterwards the cache answers with
  // final ids.
  ASSERT_TRUE(st->ResolveDetail(rows));
  EXPECT_EQ(ids_of(rows[0]), (std::vector<int64_t>{1, 1, 0, 1, 1}));
  EXPECT_EQ(ids_of(rows[1]), (std::vector<int64_t>{2, 2, 1, 1, 2}));
  EXPECT_EQ(ids_of(rows[2]), (std::vector<int64_t>{3, 1, 0, 2, 1}));
  int64_t cached[5];
  st->CachedDetailIDs("/a", "2.2.2.2", "https://r/", "ua2", "POST", cached);
  EXPECT_EQ((std::vector<int64_t>(cached, cached + 5)), (std::vector<int64_t>{3, 2, 1, 2, 2}));

  // WriteDetail stores final ids for rows that still hold provisional ones.
  DetailRow late;
  late.ts = 1710000000;
  late.site_id = 1;
  take(late, "/c", "3.3.3.3", "", "ua", "GET");
  EXPECT_EQ(late.uri_id, -4);
  ASSERT_TRUE(st->OpenDetail(dir.path(), 20240310));
  ASSERT_TRUE(st->WriteDetail(std::span<const DetailRow>(&late, 1)));
  ASSERT_TRUE(st->CloseDetail());
  Database detail = MustOpenDB(Store::DetailPath(dir.path(), 20240310));
  EXPECT_EQ(Int(detail, "SELECT uri_id FROM detail_access"),
            Int(st->DB(), "SELECT id FROM dict_uri WHERE val = '/c'"));
  EXPECT_EQ(Int(detail, "SELECT ip_id FROM detail_access"), 3);
}

// The final ids of provisional ids are kept only while a row may still hold
// one: forgotten below a mark that such rows lower. Ids keep counting on, so
// every id is the one it would have been.
TEST(StoreDict, ResolvedProvisionalIDsAreForgottenOnceNoRowHoldsThem) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  const auto row_of = [&](const std::string& uri) {
    DetailRow r;
    int64_t ids[5];
    st->CachedDetailIDs(uri, "1.1.1.1", "", "", "GET", ids);
    r.uri_id = ids[0];
    r.ip_id = ids[1];
    r.referer_id = ids[2];
    r.ua_id = ids[3];
    r.method_id = ids[4];
    return r;
  };
  std::vector<DetailRow> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(row_of("/p" + std::to_string(i)));
  EXPECT_EQ(st->ProvisionalIDsKept(), 102u);  // 100 paths, an address, a method

  // Nothing is final before the write: a mark taken then forgets nothing.
  const Store::ProvisionalMark early = st->ResolvedMark();
  agg::Snapshot snap;
  snap.date = 20240310;
  snap.site_id = 1;
  ASSERT_TRUE(st->Write(snap));
  // Mark early was taken before the write resolved anything, so forgetting up to it keeps all 102
  // entries.
  st->ForgetResolved(early);
  EXPECT_EQ(st->ProvisionalIDsKept(), 102u);

  // Rows from the 51st on still hold provisional ids.
  Store::ProvisionalMark mark = st->ResolvedMark();
  // Hold lowers the mark to the provisional ids a row still carries, so only the entries reachable
  // from rows 50 to 99 survive: 50 paths plus the shared address and method make 52.
  for (const DetailRow& r : std::span(rows).subspan(50)) mark.Hold(r);
  st->ForgetResolved(mark);
  EXPECT_EQ(st->ProvisionalIDsKept(), 52u);
  // Rows 50 to 99 can still be resolved because their entries were kept.
  ASSERT_TRUE(st->ResolveDetail(std::span(rows).subspan(50)));
  EXPECT_EQ(rows[99].uri_id, Int(st->DB(), "SELECT id FROM dict_uri WHERE val = '/p99'"));
  EXPECT_EQ(rows[50].method_id, Int(st->DB(), "SELECT id FROM dict_method WHERE val = 'GET'"));

  // With no row held, a fresh mark forgets every entry.
  st->ForgetResolved(st->ResolvedMark());
  EXPECT_EQ(st->ProvisionalIDsKept(), 0u);
  DetailRow next = row_of("/new");
  // Forgetting does not reset the counter: the 100 paths used -2 to -101, so '/new' gets -102, and
  // its final id 101 follows the 100 stored paths.
  EXPECT_EQ(next.uri_id, -2 - 100);
  ASSERT_TRUE(st->ResolveDetail(std::span(&next, 1)));
  EXPECT_EQ(next.uri_id, Int(st->DB(), "SELECT id FROM dict_uri WHERE val = '/new'"));
  EXPECT_EQ(next.uri_id, 101);
}

// Two Stores look up the same 200 new paths at once from two threads. Both must agree on every id,
// and each text must be stored once.
TEST(StoreDict, ConcurrentStoresAgreeOnNewStrings) {
  TempDir dir;
  const std::string path = dir.File("main.db");
  auto a = MustOpen(path);
  auto b = MustOpen(path);
  ASSERT_TRUE(a && b);
  constexpr int kN = 200;
  std::vector<int64_t> ida(kN), idb(kN);
  std::thread ta([&] {
    for (int i = 0; i < kN; ++i) ida[i] = a->URIID("/p" + std::to_string(i)).value_or(-1);
  });
  std::thread tb([&] {
    for (int i = 0; i < kN; ++i) idb[i] = b->URIID("/p" + std::to_string(i)).value_or(-1);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(ida, idb);
  EXPECT_EQ(Count(a->DB(), "dict_uri"), kN);
}

TEST(StoreDict, LongUserAgentIsStoredWholeAndCut) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  // The 700-character UA is looked up whole, while the snapshot carries it cut to 512 characters.
  // These are two different texts, so they get two ids and two rows.
  const std::string ua(700, 'u');
  auto whole = st->UAID(ua);
  agg::Snapshot s;
  s.date = 20240501;
  s.site_id = 1;
  s.uas = {{ua.substr(0, 512), 1}};
  ASSERT_TRUE(st->Write(s));
  auto cut = st->UAID(ua.substr(0, 512));
  ASSERT_TRUE(whole && cut);
  EXPECT_NE(*whole, *cut);
  EXPECT_EQ(Count(st->DB(), "dict_ua"), 2);
}

TEST(StoreHelpers, Placeholders) {
  // placeholders(n) gives n question marks joined by commas, 2n-1 characters in all (29 gives 57).
  // Zero or a negative n gives the empty string.
  EXPECT_EQ(placeholders(-1), "");
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(placeholders(29).size(), 57u);
  // DetailPath adds a slash between directory and name only when the directory does not already
  // end in one.
  EXPECT_EQ(Store::DetailPath("/d", 20240501), "/d/detail-20240501.db");
  EXPECT_EQ(Store::DetailPath("/d/", 20240501), "/d/detail-20240501.db");
}

TEST(StoreDayTotals, ReadsTheStoredRowOrNone) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  // A day with no stored row gives a successful result with no totals and zero unique counts, not
  // an error.
  auto none = st->LoadDayTotals(20240501, 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->totals.has_value());
  EXPECT_EQ(none->unique_ips + none->unique_uvs + none->unique_uris, 0);

  agg::Snapshot s;
  s.date = 20240501;
  s.site_id = 1;
  agg::Totals& t0 = s.day_totals;
  t0.request = 1, t0.page_request = 2, t0.pv = 3, t0.spider_req = 4, t0.fake_spider = 5;
  t0.slow_count = 6, t0.sent_bytes = 7, t0.recv_bytes = 8;
  s.day_unique_ips = 9;
  s.day_unique_uvs = 10;
  s.day_unique_uris = 11;
  ASSERT_TRUE(st->Write(s));
  auto got = st->LoadDayTotals(20240501, 1);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->totals.has_value());
  const agg::Totals& t = *got->totals;
  EXPECT_EQ(std::vector<int64_t>({t.request, t.page_request, t.pv, t.spider_req, t.fake_spider,
                                  t.slow_count, t.sent_bytes, t.recv_bytes}),
            std::vector<int64_t>({1, 2, 3, 4, 5, 6, 7, 8}));
  // No status counts were written, so none come back.
  EXPECT_TRUE(t.status.empty());
  EXPECT_EQ(got->unique_ips, 9);
  EXPECT_EQ(got->unique_uvs, 10);
  EXPECT_EQ(got->unique_uris, 11);
  // The day row is keyed by date and site, so site 2 on the same date finds nothing.
  EXPECT_FALSE(st->LoadDayTotals(20240501, 2)->totals.has_value());
}

}  // namespace
}  // namespace kestrovan::store
