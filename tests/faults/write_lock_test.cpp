// Another process holds the main database's write lock longer than the 5 s
// busy timeout while `listen` receives lines. Its writes wait, the one that
// times out is printed ("database is locked") and kept, the workers go on,
// and once the lock is released everything is stored: exact day totals and
// one detail row per line.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "faults/fault_support.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::StartKestrovan;
using testing::TempDir;

TEST(WriteLockTest, WritesWaitForAnotherProcessAndCatchUp) {
  UseZone();
  const int today = Today();
  TempDir dir;
  const std::string db = dir.File("main.db");
  const std::string sock = dir.File("kv.sock");
  auto p = StartKestrovan({"listen", "-db", db, "-sock", sock}, {kZoneEnv});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("已就绪")) << p->Wait().err;

  int64_t sent = SendLines(sock, 0, 500);
  ASSERT_EQ(WaitForDay(db, today, sent), sent) << p->Wait().err;

  {
    // The other process: a connection holding the write lock.
    auto other = store::Database::Open(db);
    ASSERT_TRUE(other);
    auto tx = other->Begin(store::TxMode::kImmediate);
    ASSERT_TRUE(tx) << tx.error().message;
    const auto locked_at = std::chrono::steady_clock::now();
    sent += SendLines(sock, sent, 1000);
    // A write gives up after the busy timeout and says so.
    ASSERT_TRUE(p->WaitForOutput("刷盘失败", std::chrono::seconds(60), true)) << p->Wait().err;
    sent += SendLines(sock, sent, 500);
    tx->Rollback();
    std::printf(
        "write lock held for %.1f s\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - locked_at).count());
  }
  const int64_t stored = WaitForDay(db, today, sent);
  p->Signal(SIGTERM);
  const auto r = p->Wait();
  // Lines are stamped with the time they are written: across midnight they
  // land on two days, and nothing below can hold.
  if (Today() != today) GTEST_SKIP() << "the date changed during the test";
  EXPECT_EQ(stored, sent);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;

  EXPECT_EQ(Integrity(db), "ok");
  const DayFigures f = Figures(db, today);
  EXPECT_EQ(f, (DayFigures{sent, sent, sent, sent})) << ToString(f);
  EXPECT_EQ(
      QueryInt(dir.File(fmt::format("detail-{}.db", today)), "SELECT COUNT(*) FROM detail_access"),
      sent);
}

}  // namespace
}  // namespace kestrovan::faults
