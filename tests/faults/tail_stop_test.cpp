// `tail` stopped while its database cannot be written: the last flush fails,
// so the positions of the lines it could not store must not be saved. The
// command says so on standard error and ends with status 1; the next start,
// with the database writable again, reads those lines again and stores each
// line exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <string>

#include "faults/fault_support.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::StartKestrovan;
using testing::TempDir;

// Every snapshot writes its agent_run row; this trigger makes each write fail
// the way a full disk does, from another connection.
constexpr const char* kBreak =
    "CREATE TRIGGER kv_unwritable BEFORE INSERT ON agent_run "
    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";

bool Exec(const std::string& db, const std::string& sql) {
  auto d = store::Database::Open(db);
  return d && d->Exec(sql);
}

std::string Lines(int64_t first, int64_t n) {
  std::string text;
  for (int64_t i = first; i < first + n; ++i) text += Line(std::time(nullptr), i);
  return text;
}

TEST(TailStopTest, FailedFinalFlushKeepsTheLinesForTheNextStart) {
  UseZone();
  const int today = Today();
  TempDir dir;
  const std::string db = dir.File("main.db");
  const std::string log = dir.File("access.log");
  const std::string offsets = dir.File("offsets.json");
  const std::vector<std::string> args = {"tail", "-db", db, "-detail=false", log};

  // A first run stores 1,000 lines and saves its position on a clean stop.
  ASSERT_TRUE(Append(log, Lines(0, 1000)));
  {
    auto p = StartKestrovan(args, {kZoneEnv});
    ASSERT_TRUE(p);
    const int64_t stored = WaitForDay(db, today, 1000);
    p->Signal(SIGTERM);
    const auto r = p->Wait();
    ASSERT_EQ(stored, 1000) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const int64_t saved = SavedOffset(offsets, log);
  ASSERT_EQ(LinesIn(log, saved), 1000);

  // The second run reads 500 more lines while no write can succeed, and is
  // stopped before the database can be written again.
  ASSERT_TRUE(Exec(db, kBreak));
  {
    auto p = StartKestrovan(args, {kZoneEnv});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForOutput("跟踪 1 个日志文件"));
    ASSERT_TRUE(Append(log, Lines(1000, 500)));
    const bool failed = p->WaitForOutput("刷盘失败", std::chrono::seconds(60), true);
    p->Signal(SIGTERM);
    const auto r = p->Wait();
    ASSERT_TRUE(failed) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("位点未保存，下次启动将重新读取这些行"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("位点已保存"), std::string::npos) << r.out;
  }
  EXPECT_EQ(SavedOffset(offsets, log), saved);
  EXPECT_EQ(Figures(db, today).day, 1000);

  // Writable again: the third run stores the 500 lines, once.
  ASSERT_TRUE(Exec(db, "DROP TRIGGER kv_unwritable"));
  {
    auto p = StartKestrovan(args, {kZoneEnv});
    ASSERT_TRUE(p);
    const int64_t stored = WaitForDay(db, today, 1500, std::chrono::seconds(10));
    p->Signal(SIGTERM);
    const auto r = p->Wait();
    // Lines are stamped with the time they are written: across midnight they
    // land on two days, and nothing below can hold.
    if (Today() != today) GTEST_SKIP() << "the date changed during the test";
    EXPECT_EQ(stored, 1500) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(Integrity(db), "ok");
  const DayFigures f = Figures(db, today);
  EXPECT_EQ(f, (DayFigures{1500, 1500, 1500, 1500})) << ToString(f);
  EXPECT_EQ(LinesIn(log, SavedOffset(offsets, log)), 1500);
}

}  // namespace
}  // namespace kestrovan::faults
