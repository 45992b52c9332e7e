// The detail database cannot be written while the main one can: `tail`
// stores the figures, keeps the detail rows, says so, and writes them once
// the detail database takes writes again; every line ends up with exactly one
// detail row and is counted once in the figures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "faults/fault_support.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::StartKestrovan;
using testing::TempDir;

// Polls `sql` on `db` until it gives `want` or 30 s pass; returns the last value.
int64_t WaitForInt(const std::string& db, const std::string& sql, int64_t want) {
  int64_t got = -1;
  for (int i = 0; i < 600 && got != want; ++i) {
    got = QueryInt(db, sql);
    if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

TEST(DetailFailureTest, RowsAreKeptUntilTheDetailDatabaseTakesWrites) {
  UseZone();
  const int today = Today();
  TempDir dir;
  const std::string db = dir.File("main.db");
  const std::string detail = dir.File(fmt::format("detail-{}.db", today));
  const std::string log = dir.File("access.log");
  const std::string rows = "SELECT COUNT(*) FROM detail_access";

  std::string text;
  int64_t next = 0;
  for (; next < 200; ++next) text += Line(std::time(nullptr), next);
  ASSERT_TRUE(Append(log, text));
  auto p = StartKestrovan({"tail", "-db", db, log}, {kZoneEnv});
  ASSERT_TRUE(p);
  const int64_t first = WaitForInt(detail, rows, next);
  if (first != next) p->Signal(SIGTERM);
  ASSERT_EQ(first, next) << p->Wait().err;
  ASSERT_EQ(Figures(db, today).day, next);

  {
    auto d = store::Database::Open(detail);
    ASSERT_TRUE(d);
    ASSERT_TRUE(
        d->Exec("CREATE TRIGGER kv_detail_full BEFORE INSERT ON detail_access "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }
  text.clear();
  for (const int64_t end = next + 300; next < end; ++next) text += Line(std::time(nullptr), next);
  ASSERT_TRUE(Append(log, text));
  const bool failed = p->WaitForOutput("刷盘失败", std::chrono::seconds(60), true);
  if (!failed) p->Signal(SIGTERM);
  ASSERT_TRUE(failed) << p->Wait().err;
  // The figures of the failed flush are stored; its rows are not (yet).
  EXPECT_EQ(QueryInt(detail, rows), 200);
  EXPECT_GT(Figures(db, today).day, 200);

  {
    auto d = store::Database::Open(detail);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Exec("DROP TRIGGER kv_detail_full"));
  }
  const int64_t stored_rows = WaitForInt(detail, rows, next);
  const int64_t stored = WaitForDay(db, today, next);
  p->Signal(SIGTERM);
  const auto r = p->Wait();
  // Lines are stamped with the time they are written: across midnight they
  // land on two days, and nothing below can hold.
  if (Today() != today) GTEST_SKIP() << "the date changed during the test";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(stored_rows, next) << r.err;
  EXPECT_EQ(stored, next) << r.err;
  EXPECT_NE(r.err.find("database or disk is full"), std::string::npos) << r.err;
  EXPECT_EQ(Integrity(db), "ok");
  EXPECT_EQ(Integrity(detail), "ok");
  const DayFigures f = Figures(db, today);
  EXPECT_EQ(f, (DayFigures{next, next, next, next})) << ToString(f);
  EXPECT_EQ(QueryInt(detail, "SELECT COUNT(DISTINCT uri_id) FROM detail_access"),
            QueryInt(db, fmt::format("SELECT COUNT(*) FROM dim_uri WHERE date = {}", today)));
}

}  // namespace
}  // namespace kestrovan::faults
