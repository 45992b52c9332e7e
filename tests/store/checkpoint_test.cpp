// Emptying the write-ahead logs: only when due, harmless while a reader
// still needs the log, complete once it is done.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kestrovan::store {
namespace {

using testing::TempDir;
using namespace testutil;
using namespace std::chrono_literals;

int64_t Pages(Database& db) {
  return Int(db, "SELECT COUNT(*) FROM dict_uri WHERE val LIKE '/page/%'");
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

TEST(StoreCheckpoint, EmptiesBothLogsWhenDueAndWaitsForReadersHarmlessly) {
  TempDir dir;
  const std::string main = dir.File("main.db"), ddir = dir.File("detail");
  const std::string detail = Store::DetailPath(ddir, 20240501);
  auto st = MustOpen(main);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->OpenDetail(ddir, 20240501));
  int next = 0;
  // Dictionary strings (main database) and detail rows, each its own commit.
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      ASSERT_TRUE(st->URIID("/page/" + std::to_string(next)));
      DetailRow r;
      r.site_id = 1;
      r.ts = 1000 + next;
      r.device = "pc";
      r.browser = "Chrome";
      const std::vector<DetailRow> rows = {r};
      ASSERT_TRUE(st->WriteDetail(rows));
    }
  };
  ASSERT_NO_FATAL_FAILURE(write(200));
  ASSERT_GT(FileSize(main + "-wal"), 0);
  ASSERT_GT(FileSize(detail + "-wal"), 0);

  // Not due yet: nothing happens.
  auto r = st->CheckpointIfDue(1h);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_GT(FileSize(main + "-wal"), 0);

  // A reader inside a transaction still needs the log: the attempt fails,
  // and the store goes on writing and reading as before.
  Database reader = MustOpenDB(main);
  ASSERT_TRUE(reader.Exec("BEGIN"));
  EXPECT_EQ(Pages(reader), 200);
  ASSERT_NO_FATAL_FAILURE(write(50));
  r = st->CheckpointIfDue(0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database is locked");
  EXPECT_EQ(Pages(reader), 200);  // its snapshot is intact
  ASSERT_NO_FATAL_FAILURE(write(50));
  ASSERT_TRUE(reader.Exec("COMMIT"));

  // Once the reader is done both logs are copied back and emptied.
  r = st->CheckpointIfDue(0s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(FileSize(main + "-wal"), 0);
  EXPECT_EQ(FileSize(detail + "-wal"), 0);
  EXPECT_EQ(Pages(reader), 300);
  Database d = MustOpenDB(detail);
  EXPECT_EQ(Count(d, "detail_access"), 300);

  // And the store writes on into the emptied logs.
  ASSERT_NO_FATAL_FAILURE(write(10));
  EXPECT_EQ(Pages(reader), 310);
  EXPECT_EQ(Count(d, "detail_access"), 310);
}

}  // namespace
}  // namespace kestrovan::store
