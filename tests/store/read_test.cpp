// The read queries of store/read.h on a read-only connection.
#include "store/read.h"

#include <gtest/gtest.h>

#include <string>

#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::TempDir;
using namespace testutil;

// A missing file is created along with its directory and reads as empty: LatestDay gives 0, and
// value_or(-1) would show a failure as -1.
TEST(StoreRead, NewDatabaseReadsAsEmptyTables) {
  TempDir dir;
  const std::string path = dir.File("sub/new.db");  // the directory is made too
  auto db = OpenForReading(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(LatestDay(*db).value_or(-1), 0);
  auto rows = SiteDays(*db, 20240501);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());
  // Each table in kCountedTables reads 0 rows.
  for (std::string_view t : kCountedTables) EXPECT_EQ(TableRows(*db, t).value_or(-1), 0) << t;
}

TEST(StoreRead, DaysOfTheWriter) {
  TempDir dir;
  const std::string path = dir.File("k.db");
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    // Two sites on one day; pv = request/5 gives 1 and 10.
    for (auto [site, request] : {std::pair{"small", 5}, std::pair{"big", 50}}) {
      agg::Snapshot s;
      s.date = 20240501;
      s.site_id = *st->SiteID(site);
      s.day_totals.request = request;
      s.day_totals.pv = request / 5;
      s.day_unique_ips = 3;
      ASSERT_TRUE(st->Write(s));
    }
  }
  auto db = OpenForReading(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(LatestDay(*db).value_or(-1), 20240501);
  auto rows = SiteDays(*db, 20240501);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  // SiteDays orders sites by requests, most first.
  EXPECT_EQ((*rows)[0].site, "big");  // most requests first
  EXPECT_EQ((*rows)[0].request, 50);
  EXPECT_EQ((*rows)[0].pv, 10);
  EXPECT_EQ((*rows)[0].unique_ip, 3);
  EXPECT_EQ((*rows)[1].site, "small");
  EXPECT_EQ(TableRows(*db, "metric_day").value_or(-1), 2);

  // The connection cannot write, and a table name is never spliced in.
  EXPECT_FALSE(db->Exec("DELETE FROM metric_day"));
  // TableRows accepts only a name from kCountedTables, and its error repeats the rejected text.
  auto bad = TableRows(*db, "metric_day; DROP TABLE site");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a counted table: metric_day; DROP TABLE site");
}

TEST(StoreRead, NotADatabase) {
  TempDir dir;
  testing::WriteFile(dir.File("junk.db"), std::string(4096, 'x'));
  auto db = OpenForReading(dir.File("junk.db"));
  ASSERT_FALSE(db);
  // rfind from position 0 returns 0 only when the message begins with the given prefix.
  EXPECT_EQ(db.error().message.rfind("建表失败: ", 0), 0u) << db.error().message;
}

}  // namespace
}  // namespace kestrovan::store
