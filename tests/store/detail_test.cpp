/*
 * Tests the store's per-day detail files. OpenDetail picks a date's file under a directory,
 * WriteDetail inserts a batch into the open file, CloseDetail closes it, and WriteDetailFor names
 * the directory and date with each batch. Row fills every field with a distinct value, so a table
 * dump shows which column holds which field. The cases cover column order, reopening and switching
 * days, empty and unopened writes, a failing row, failed opens and two threads writing different
 * days.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::TempDir;
using namespace testutil;

// Fields get the distinct values 11..19 so each can be found in the dump; only site, time and
// status vary.
DetailRow Row(int64_t site, int64_t ts, int status = 200) {
  DetailRow r;
  r.site_id = site;
  r.ts = ts;
  r.ip_id = 11;
  r.uri_id = 12;
  r.referer_id = 13;
  r.ua_id = 14;
  r.method_id = 15;
  r.status = status;
  r.sent_bytes = 16;
  r.recv_bytes = 17;
  r.take_ms = 18;
  r.is_page = true;
  r.is_spider = true;
  r.is_fake = false;
  r.is_slow = true;
  r.spider_id = 19;
  r.device = "pc";
  r.browser = "Chrome";
  return r;
}

TEST(StoreDetail, WritesRowsInColumnOrderIntoTheDayFile) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  const std::string ddir = dir.File("detail/sub");
  ASSERT_TRUE(st->OpenDetail(ddir, 20240501));
  DetailRow off = Row(2, 1001);
  off.is_page = false;  // stored as 0 although the column's default is 1
  const std::vector<DetailRow> rows = {Row(1, 1000), off};
  ASSERT_TRUE(st->WriteDetail(rows));

  // The day file is named detail-<date>.db inside the directory given to OpenDetail, here a nested
  // one that did not exist before.
  Database d = MustOpenDB(ddir + "/detail-20240501.db");
  // Columns are site, time, a number rising 1, 2 in insertion order, the ids 11..15, status,
  // bytes, milliseconds, the page, spider, fake and slow flags, the spider id, then device and
  // browser.
  EXPECT_EQ(Dump(d, "detail_access"),
            "detail_access:\n"
            "1|1000|1|11|12|13|14|15|200|16|17|18|1|1|0|1|19|pc|Chrome|\n"
            "2|1001|2|11|12|13|14|15|200|16|17|18|0|1|0|1|19|pc|Chrome|\n");
  EXPECT_EQ(Int(d, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_detail_ts'"), 1);
  // Rows of two sites share the day's file, told apart by site_id.
  EXPECT_EQ(Int(d, "SELECT COUNT(DISTINCT site_id) FROM detail_access"), 2);
}

TEST(StoreDetail, OpenSameDateKeepsFileAndNextDaySwitches) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  const std::vector<DetailRow> one = {Row(1, 1)};
  ASSERT_TRUE(st->OpenDetail(dir.path(), 20240501));
  ASSERT_TRUE(st->WriteDetail(one));
  // Opening the date already open keeps its file, so both writes land in day 1; the next date
  // sends the third write to a new file.
  ASSERT_TRUE(st->OpenDetail(dir.path(), 20240501));
  ASSERT_TRUE(st->WriteDetail(one));
  ASSERT_TRUE(st->OpenDetail(dir.path(), 20240502));
  ASSERT_TRUE(st->WriteDetail(one));
  ASSERT_TRUE(st->CloseDetail());
  ASSERT_TRUE(st->CloseDetail());  // nothing open: success

  Database d1 = MustOpenDB(dir.File("detail-20240501.db"));
  Database d2 = MustOpenDB(dir.File("detail-20240502.db"));
  EXPECT_EQ(Count(d1, "detail_access"), 2);
  EXPECT_EQ(Count(d2, "detail_access"), 1);
}

TEST(StoreDetail, EmptyAndUnopened) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  // An empty batch succeeds even with no day open, while a non-empty one fails with the store's
  // not-open message.
  EXPECT_TRUE(st->WriteDetail({}));
  const std::vector<DetailRow> one = {Row(1, 1)};
  auto w = st->WriteDetail(one);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "明细库未打开");
  EXPECT_TRUE(st->WriteDetailFor(dir.path(), 20240501, {}));
  // An empty batch given to WriteDetailFor creates no day file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("detail-20240501.db")));
}

TEST(StoreDetail, FailingRowLosesTheWholeBatchOnly) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->OpenDetail(dir.path(), 20240501));
  const std::vector<DetailRow> first = {Row(1, 1)};
  ASSERT_TRUE(st->WriteDetail(first));

  Database other = MustOpenDB(dir.File("detail-20240501.db"));
  // A trigger added through a second connection aborts any row with status 999, which sits between
  // two good rows here.
  ASSERT_TRUE(
      other.Exec("CREATE TRIGGER boom BEFORE INSERT ON detail_access "
                 "WHEN NEW.status = 999 BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  const std::vector<DetailRow> batch = {Row(1, 2), Row(1, 3, 999), Row(1, 4)};
  auto w = st->WriteDetail(batch);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "boom");
  // COUNT*10+MAX(ts) = 1*10+1 = 11: only the first batch's row with ts 1 remains, so the good row
  // before the failing one was rolled back too.
  EXPECT_EQ(Int(other, "SELECT COUNT(*) * 10 + MAX(ts) FROM detail_access"), 11);
  // The connection is usable again after the failure.
  ASSERT_TRUE(other.Exec("DROP TRIGGER boom"));
  ASSERT_TRUE(st->WriteDetail(batch));
  // This is 1 earlier row plus the 3 rows of the retried batch.
  EXPECT_EQ(Count(other, "detail_access"), 4);
}

TEST(StoreDetail, OpenFailureLeavesNoneOpen) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->OpenDetail(dir.path(), 20240501));
  testing::WriteFile(dir.File("blocker"), "");
  // blocker is a plain file, so blocker/sub cannot be made. The failed open also leaves the
  // earlier day closed, as the next write shows.
  EXPECT_FALSE(st->OpenDetail(dir.File("blocker/sub"), 20240502));
  const std::vector<DetailRow> one = {Row(1, 1)};
  EXPECT_EQ(st->WriteDetail(one).error().message, "明细库未打开");
  // A file of 4096 'x' bytes is not a database, so opening that day fails in the same way.
  testing::WriteFile(dir.File("detail-20240503.db"), std::string(4096, 'x'));
  EXPECT_FALSE(st->OpenDetail(dir.path(), 20240503));
  EXPECT_EQ(st->WriteDetail(one).error().message, "明细库未打开");
}

// Threads flushing different days at once never put a row into another day's
// file when they use the paired operation.
TEST(StoreDetail, WriteDetailForKeepsEachBatchWithItsDay) {
  TempDir dir;
  auto st = MustOpen(dir.File("main.db"));
  ASSERT_TRUE(st);
  constexpr int kBatches = 50;
  // Each row's time equals its date, so a row written into the other day's file would show a time
  // that differs from that file's date.
  auto flusher = [&](int date) {
    const std::vector<DetailRow> rows = {Row(1, date), Row(1, date)};
    for (int i = 0; i < kBatches; ++i) EXPECT_TRUE(st->WriteDetailFor(dir.path(), date, rows));
  };
  std::thread a(flusher, 20240501), b(flusher, 20240502);
  a.join();
  b.join();
  ASSERT_TRUE(st->Close());
  for (int date : {20240501, 20240502}) {
    Database d = MustOpenDB(Store::DetailPath(dir.path(), date));
    // Both counts must be 2*kBatches = 100, so no row strayed into this file and none was lost.
    EXPECT_EQ(Int(d, "SELECT COUNT(*) FROM detail_access WHERE ts = " + std::to_string(date)),
              2 * kBatches);
    EXPECT_EQ(Count(d, "detail_access"), 2 * kBatches);
  }
}

}  // namespace
}  // namespace kestrovan::store
