// Detail-file retention: which names count, where the window ends, what a
// sweep deletes and spares, and the sweep at a change of the date.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/retention.h"
#include "base/calendar.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::TempDir;
using kestrovan::testing::WriteFile;

std::string detailName(int date, std::string_view suffix = "") {
  return fmt::format("detail-{}.db{}", date, suffix);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Collects the notices a sweep says.
struct Said {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(DetailFileDate, OnlyExactDetailNamesWithRealDates) {
  const struct {
    const char* name;
    int date;
  } cases[] = {
      {"detail-20261215.db", 20261215},
      {"detail-20261215.db-wal", 20261215},
      {"detail-20261215.db-shm", 20261215},
      {"detail-20240229.db", 20240229},  // leap day
      {"detail-20260229.db", 0},         // 2026 is no leap year
      {"detail-20261332.db", 0},
      {"detail-20261200.db", 0},
      {"detail-00000000.db", 0},
      {"detail-2026121.db", 0},    // seven digits
      {"detail-202612150.db", 0},  // nine digits
      {"detail-2026121x.db", 0},
      {"detail-20261215.db-journal", 0},
      {"detail-20261215.db.bak", 0},
      {"detail-20261215.dbx", 0},
      {"detail-20261215", 0},
      {"Detail-20261215.db", 0},
      {"xdetail-20261215.db", 0},
      {"kestrovan.db", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DetailFileDate(c.name), c.date) << c.name;
}

TEST(RetentionCutoff, TodayMinusKeepDaysInCalendarDays) {
  const struct {
    int today, keep, cutoff;
  } cases[] = {
      {20261215, 30, 20261115},  {20260310, 30, 20260208},  // across February
      {20260105, 10, 20251226},                             // across the year end
      {20240301, 1, 20240229},   {20261215, 0, 0},          // keep everything
      {20261215, -3, 0},         {0, 30, 0},                // unreadable clock: nothing expires
      {20261215, 2000000000, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RetentionCutoff(c.today, c.keep), c.cutoff) << c.today << " keep " << c.keep;
}

// The directory of the command test, at the library level: files 40, 31,
// 30 and 10 days old, today's, other names, a subdirectory and a symbolic
// link named like old detail files.
TEST(SweepDetailDir, DeletesExactlyTheExpiredDetailFiles) {
  TempDir dir, elsewhere;
  const int today = 20261215;
  const auto day = [&](int back) { return cal::AddDays(today, -back); };
  for (int back : {40, 31, 30, 10, 0}) WriteFile(dir.File(detailName(day(back))), "x");
  WriteFile(dir.File(detailName(day(40), "-wal")), "x");
  WriteFile(dir.File(detailName(day(40), "-shm")), "x");
  WriteFile(dir.File(detailName(day(45), "-wal")), "x");  // a companion left alone
  WriteFile(dir.File("notes.txt"), "x");
  WriteFile(dir.File(detailName(day(40), ".bak")), "x");
  WriteFile(dir.File("kestrovan.db"), "x");
  ASSERT_EQ(mkdir(dir.File(detailName(day(50))).c_str(), 0755), 0);
  const std::string target = elsewhere.File(detailName(day(35)));
  WriteFile(target, "keep me");
  ASSERT_EQ(symlink(target.c_str(), dir.File(detailName(day(35))).c_str()), 0);

  Said said;
  EXPECT_EQ(SweepDetailDir(dir.path(), RetentionCutoff(today, 30), {}, said.fn()), 5);

  for (const std::string& gone :
       {detailName(day(40)), detailName(day(40), "-wal"), detailName(day(40), "-shm"),
        detailName(day(45), "-wal"), detailName(day(31))})
    EXPECT_FALSE(exists(dir.File(gone))) << gone;
  for (const std::string& kept :
       {detailName(day(30)), detailName(day(10)), detailName(today), std::string("notes.txt"),
        detailName(day(40), ".bak"), std::string("kestrovan.db"), detailName(day(50)),
        detailName(day(35))})
    EXPECT_TRUE(exists(dir.File(kept))) << kept;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File(detailName(day(35)))));
  EXPECT_EQ(testing::ReadFile(target), "keep me");

  // The database before its companions, one line per file.
  const std::vector<std::string> want = {
      "删除过期明细库: " + dir.File(detailName(day(45), "-wal")),
      "删除过期明细库: " + dir.File(detailName(day(40))),
      "删除过期明细库: " + dir.File(detailName(day(40), "-shm")),
      "删除过期明细库: " + dir.File(detailName(day(40), "-wal")),
      "删除过期明细库: " + dir.File(detailName(day(31))),
  };
  EXPECT_EQ(said.all(), want);
}

TEST(SweepDetailDir, SparesTheGivenDaysAndKeepsAllWithoutCutoff) {
  TempDir dir;
  WriteFile(dir.File(detailName(20261001)), "x");
  WriteFile(dir.File(detailName(20261001, "-wal")), "x");
  WriteFile(dir.File(detailName(20261002)), "x");
  Said said;
  EXPECT_EQ(SweepDetailDir(dir.path(), 0, {}, said.fn()), 0);
  EXPECT_EQ(SweepDetailDir(dir.path(), 20261115, {20261001}, said.fn()), 1);
  EXPECT_TRUE(exists(dir.File(detailName(20261001))));
  EXPECT_TRUE(exists(dir.File(detailName(20261001, "-wal"))));
  EXPECT_FALSE(exists(dir.File(detailName(20261002))));
  // A directory not made yet is nothing to do, and nothing to say.
  EXPECT_EQ(SweepDetailDir(dir.File("none"), 20261115, {}, said.fn()), 0);
  EXPECT_EQ(said.all().size(), 1u);
}

// Sets or clears the immutable attribute; false where the file system or
// the user's rights do not allow it.
bool setImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

TEST(SweepDetailDir, AFileThatCannotBeDeletedIsReportedAndSkipped) {
  TempDir dir;
  const std::string stuck = dir.File(detailName(20261001));
  WriteFile(stuck, "x");
  WriteFile(dir.File(detailName(20261002)), "x");
  if (!setImmutable(stuck, true)) GTEST_SKIP() << "no immutable attribute here";
  Said said;
  const int removed = SweepDetailDir(dir.path(), 20261115, {}, said.fn());
  setImmutable(stuck, false);
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(exists(stuck));
  EXPECT_FALSE(exists(dir.File(detailName(20261002))));
  const auto lines = said.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "删除过期明细库失败(" + stuck + "): Operation not permitted");
  EXPECT_EQ(lines[1], "删除过期明细库: " + dir.File(detailName(20261002)));
}

// A text-format line at noon (local time) of a date.
std::string lineOn(int date, std::string_view path = "/a") {
  const std::time_t t = cal::LocalMidnight(date) + 12 * 3600;
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  return fmt::format("1.2.3.4 - - [{}] \"GET {} HTTP/1.1\" 200 100 \"-\" \"curl/8.0\"", when, path);
}

class RetentionAgentTest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> newAgent() {
    Config c;
    c.store_path = dir_.File("main.db");
    c.detail = true;
    c.detail_dir = dir_.path();
    c.flush_every = 1;  // every line is handed to the writer at once
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
    return a ? std::move(*a) : nullptr;
  }

  TempDir dir_;
};

// An old log being read writes the file of an expired day: that file stays
// while the agent is in that day, and while it keeps that day open for late
// lines after the next one began, and goes once the agent has moved on.
TEST_F(RetentionAgentTest, TheDayBeingWrittenIsSpared) {
  const int today = cal::Today();
  const int old = cal::AddDays(today, -40);
  auto a = newAgent();
  ASSERT_TRUE(a);
  a->IngestLine(lineOn(old));
  a->WaitForWriter();
  ASSERT_TRUE(exists(dir_.File(detailName(old))));

  Said said;
  RetentionOptions opts{.keep_days = 30, .today = [&] { return today; }, .say = said.fn()};
  EXPECT_EQ(SweepExpiredDetail(*a, opts), 0);
  EXPECT_TRUE(exists(dir_.File(detailName(old))));

  a->IngestLine(lineOn(cal::AddDays(old, 1)));
  a->WaitForWriter();
  EXPECT_EQ(SweepExpiredDetail(*a, opts), 0);  // kept open for late lines
  EXPECT_TRUE(exists(dir_.File(detailName(old))));

  a->IngestLine(lineOn(cal::AddDays(old, 2)));  // a later day closes it
  a->WaitForWriter();
  EXPECT_GE(SweepExpiredDetail(*a, opts), 1);
  EXPECT_FALSE(exists(dir_.File(detailName(old))));
  EXPECT_TRUE(exists(dir_.File(detailName(cal::AddDays(old, 1)))));
  EXPECT_TRUE(exists(dir_.File(detailName(cal::AddDays(old, 2)))));
  ASSERT_FALSE(said.all().empty());
  EXPECT_EQ(said.all().front(), "删除过期明细库: " + dir_.File(detailName(old)));
  EXPECT_TRUE(a->Close());
}

// With a clock that the test moves: the sweep at the start, then the one at
// the change of the date, which takes the file that has just become too old.
TEST_F(RetentionAgentTest, AChangeOfTheDateDeletesTheFileJustExpired) {
  const int today = 20261215;
  for (int back : {31, 30, 29}) WriteFile(dir_.File(detailName(cal::AddDays(today, -back))), "x");
  auto a = newAgent();
  ASSERT_TRUE(a);
  std::atomic<int> clock{today};
  Said said;
  Retention r(*a, {.keep_days = 30, .today = [&] { return clock.load(); }, .say = said.fn()});
  EXPECT_EQ(r.Sweeps(), 1);
  EXPECT_FALSE(exists(dir_.File(detailName(cal::AddDays(today, -31)))));
  EXPECT_TRUE(exists(dir_.File(detailName(cal::AddDays(today, -30)))));

  r.Wake();  // same date: nothing to do
  EXPECT_FALSE(r.CheckDay());
  clock = cal::AddDays(today, 1);
  r.Wake();
  r.WaitSweeps(2);
  EXPECT_EQ(r.Sweeps(), 2);
  EXPECT_FALSE(exists(dir_.File(detailName(cal::AddDays(today, -30)))));
  EXPECT_TRUE(exists(dir_.File(detailName(cal::AddDays(today, -29)))));
  EXPECT_EQ(said.all(), (std::vector<std::string>{
                            "删除过期明细库: " + dir_.File(detailName(cal::AddDays(today, -31))),
                            "删除过期明细库: " + dir_.File(detailName(cal::AddDays(today, -30)))}));
  r.Stop();
  r.Stop();  // a second stop does nothing
  EXPECT_TRUE(a->Close());
}

TEST_F(RetentionAgentTest, KeepZeroDeletesNothing) {
  const int today = 20261215;
  WriteFile(dir_.File(detailName(cal::AddDays(today, -400))), "x");
  auto a = newAgent();
  ASSERT_TRUE(a);
  std::atomic<int> clock{today};
  Retention r(*a, {.keep_days = 0, .today = [&] { return clock.load(); }});
  clock = cal::AddDays(today, 1);
  EXPECT_EQ(r.Sweeps(), 0);
  EXPECT_EQ(SweepExpiredDetail(*a, {.keep_days = 0}), 0);
  EXPECT_TRUE(exists(dir_.File(detailName(cal::AddDays(today, -400)))));
  EXPECT_TRUE(a->Close());
}

}  // namespace
}  // namespace kestrovan::agent
