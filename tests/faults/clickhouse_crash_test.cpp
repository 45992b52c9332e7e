// listen with the ClickHouse detail store, killed (-9) at random moments
// while lines stream in and once in the middle of an insert, and ClickHouse
// itself killed and restarted while listen runs: the detail rows in
// ClickHouse are exactly the requests the main database stored, none twice.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "fault_support.h"
#include "support/clickhouse.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

constexpr int kKilledExit = 128 + SIGKILL;

// Streams distinct lines to the socket until stopped.
class Stream {
 public:
  Stream(const std::string& sock, int64_t first) : next_(first) {
    thread_ = std::thread([this, sock] {
      while (!stop_.load()) {
        const int64_t sent = SendLines(sock, next_, 50, /*distinct=*/true);
        next_ += sent;
        if (sent < 50) return;  // the receiver is gone
      }
    });
  }
  ~Stream() { Stop(); }
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return next_;
  }
  int64_t next() const { return next_.load(); }

 private:
  std::atomic<int64_t> next_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int64_t chInt(testing::ClickHouseCluster& ch, const std::string& sql) {
  const std::string r = ch.Query(sql);
  return r.empty() ? -1 : std::stoll(r);
}

TEST(ClickHouseCrash, StoredRowsEqualStoredLinesNoneTwice) {
  UseZone();
  testing::TempDir dir;
  auto ch = testing::ClickHouseCluster::Start(dir.File("ch"), 1);
  ASSERT_TRUE(ch);
  const std::string db = dir.File("main.db");
  const std::string sock = dir.File("kv.sock");
  const std::vector<std::string> args = {
      "listen", "-db", db, "-sock", sock, "-detail-store", ch->URL("crash") + "?timeout=3"};
  auto rng = SeededRandom();
  const int today = Today();
  const auto stored = [&] {
    return QueryInt(db, "SELECT COALESCE(SUM(request),0) FROM metric_day");
  };

  int64_t next = 0;
  int64_t stored_after_resume = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int64_t before = stored();
    auto p = testing::StartKestrovan(args, {kZoneEnv});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForOutput("已就绪")) << p->Wait().err;
    Stream stream(sock, next);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stored() <= before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(stored(), before) << "no flush seen";
    if (round == 1) {
      // ClickHouse goes away mid-run and comes back: listen keeps storing
      // its figures, its rows wait in the spool.
      ch->Kill();
      const int64_t at_kill = stored();
      while (stored() <= at_kill &&
             std::chrono::steady_clock::now() < give_up + std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_GT(stored(), at_kill) << "the figures stopped while ClickHouse was away";
      ASSERT_TRUE(ch->Restart());
    }
    if (round == 2) {
      // Killed in the middle of an insert: ClickHouse is stopped, so the
      // next batch's insert waits unanswered in its socket when listen dies;
      // ClickHouse then reads and stores it with nobody left to hear the
      // answer, and the next run finds that batch still in its spool.
      const int64_t rows_before = chInt(*ch, "SELECT count() FROM crash.requests");
      ch->Pause();
      while (!ch->HasUnreadRequest() &&
             std::chrono::steady_clock::now() < give_up + std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(ch->HasUnreadRequest()) << "no insert reached the stopped ClickHouse";
      p->Signal(SIGKILL);
      const auto r = p->Wait();
      next = stream.Stop();
      EXPECT_EQ(r.exit_code, kKilledExit) << r.err;
      ch->Resume();
      // (For the record only: the check is the count at the end.)
      for (int i = 0; i < 100 && stored_after_resume <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stored_after_resume = chInt(*ch, "SELECT count() FROM crash.requests") - rows_before;
      }
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Between(rng, 50, 1500)));
    p->Signal(SIGKILL);
    const auto r = p->Wait();
    next = stream.Stop();
    EXPECT_EQ(r.exit_code, kKilledExit) << r.err;
  }

  // A clean run sends what the killed ones left in the spool, and its own.
  auto p = testing::StartKestrovan(args, {kZoneEnv});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("已就绪")) << p->Wait().err;
  next += SendLines(sock, next, 2000, true);
  WaitForDay(db, today, Figures(db, today).day + 1, std::chrono::seconds(5));
  p->Signal(SIGTERM);
  const auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const int64_t lines = stored();
  const int64_t rows = chInt(*ch, "SELECT count() FROM crash.requests");
  EXPECT_GT(lines, 2000);
  EXPECT_EQ(rows, lines) << r.err;
  // No request twice: every line has a path of its own, every row an id.
  EXPECT_EQ(chInt(*ch, "SELECT uniqExact(uri) FROM crash.requests"), rows);
  EXPECT_EQ(chInt(*ch, "SELECT uniqExact(day, id) FROM crash.requests"), rows);
  std::printf(
      "lines sent %lld, stored %lld, rows in ClickHouse %lld (%lld stored by the insert of the "
      "killed listen)\n",
      static_cast<long long>(next), static_cast<long long>(lines), static_cast<long long>(rows),
      static_cast<long long>(stored_after_resume));
}

}  // namespace
}  // namespace kestrovan::faults
