// -keep-days of tail, listen and replay, run as real processes on a real
// detail directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/calendar.h"
#include "support/db_query.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::QueryInt;
using testing::RunKestrovan;
using testing::StartKestrovan;
using testing::TempDir;
using testing::WriteFile;

std::string detailName(int date, std::string_view suffix = "") {
  return fmt::format("detail-{}.db{}", date, suffix);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A text-format line at noon (local time) of a date.
std::string lineOn(int date) {
  const std::time_t t = cal::LocalMidnight(date) + 12 * 3600;
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  return fmt::format("1.2.3.4 - - [{}] \"GET /a HTTP/1.1\" 200 100 \"-\" \"curl/8.0\"", when);
}

// The directory of the retention table: detail files of 40, 31, 30 and 10
// days ago and of today, another name, and a symbolic link named like an old
// detail file (pointing at a file outside).
struct Table {
  explicit Table(const TempDir& dir, const TempDir& outside) : dir(dir) {
    today = cal::Today();
    for (int back : {40, 31, 30, 10, 0}) WriteFile(dir.File(detailName(day(back))), "x");
    WriteFile(dir.File(detailName(day(40), "-wal")), "x");
    WriteFile(dir.File("notes.txt"), "x");
    target = outside.File("target.db");
    WriteFile(target, "keep me");
    link = dir.File(detailName(day(35)));
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
  }
  int day(int back) const { return cal::AddDays(today, -back); }

  // Everything still there except the listed days.
  void expectOnlyGone(const std::vector<int>& gone_backs) const {
    for (int back : {40, 31, 30, 10, 0}) {
      const bool gone = std::find(gone_backs.begin(), gone_backs.end(), back) != gone_backs.end();
      EXPECT_EQ(exists(dir.File(detailName(day(back)))), !gone) << back << " days ago";
    }
    const bool forty_gone = std::find(gone_backs.begin(), gone_backs.end(), 40) != gone_backs.end();
    EXPECT_EQ(exists(dir.File(detailName(day(40), "-wal"))), !forty_gone);
    EXPECT_TRUE(exists(dir.File("notes.txt")));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testing::ReadFile(target), "keep me");
  }

  const TempDir& dir;
  int today = 0;
  std::string target, link;
};

TEST(KeepDays, TailDeletesExactlyTheFilesOlderThanThirtyDaysAtStart) {
  TempDir dir, outside;
  Table t(dir, outside);
  const std::string log = dir.File("access.log");
  WriteFile(log, "");
  auto p = StartKestrovan({"tail", "-db", dir.File("main.db"), log});
  ASSERT_TRUE(p);
  // The sweep runs before the first line is read; the stop is only acted on
  // after it.
  ASSERT_TRUE(p->WaitForOutput("跟踪 1 个日志文件")) << p->Wait().err;
  p->Signal(SIGTERM);
  auto r = p->Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  t.expectOnlyGone({40, 31});
  for (const std::string& name :
       {detailName(t.day(40)), detailName(t.day(40), "-wal"), detailName(t.day(31))})
    EXPECT_NE(r.err.find("删除过期明细库: " + dir.File(name) + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(detailName(t.day(30))), std::string::npos) << r.err;
}

TEST(KeepDays, ListenWithKeepZeroDeletesNothing) {
  TempDir dir, outside;
  Table t(dir, outside);
  const std::string sock = dir.File("kv.sock");
  auto p = StartKestrovan({"listen", "-db", dir.File("main.db"), "-sock", sock, "-keep-days", "0"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("已就绪：nginx 可推送日志到 unix:" + sock)) << p->Wait().err;
  p->Signal(SIGTERM);
  auto r = p->Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  t.expectOnlyGone({});
  EXPECT_EQ(r.err.find("删除过期明细库"), std::string::npos) << r.err;
}

TEST(KeepDays, ListenKeepsTheGivenNumberOfDays) {
  TempDir dir, outside;
  Table t(dir, outside);
  const std::string sock = dir.File("kv.sock");
  auto p =
      StartKestrovan({"listen", "-db", dir.File("main.db"), "-sock", sock, "-keep-days", "10"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("已就绪：nginx 可推送日志到 unix:" + sock)) << p->Wait().err;
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait().exit_code, 0);
  t.expectOnlyGone({40, 31, 30});
}

// A replay deletes nothing unless asked; when asked it deletes before
// reading, so the old days it writes stay.
TEST(KeepDays, ReplayDeletesOnlyWhenAskedAndKeepsWhatItWrites) {
  TempDir dir, outside;
  Table t(dir, outside);
  const std::string db = dir.File("main.db");
  const std::string log = dir.File("old.log");
  WriteFile(log, lineOn(t.day(45)) + "\n" + lineOn(t.day(44)) + "\n");

  auto r = RunKestrovan({"replay", "-db", db, "-detail", log});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  t.expectOnlyGone({});

  r = RunKestrovan({"replay", "-db", db, "-detail", "-keep-days", "30", log});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  t.expectOnlyGone({40, 31});
  for (int back : {45, 44}) {
    const std::string file = dir.File(detailName(t.day(back)));
    ASSERT_TRUE(exists(file)) << back;
    // The first replay's copy was expired and went before the second one
    // read; what the second one wrote stays.
    EXPECT_EQ(QueryInt(file, "SELECT COUNT(*) FROM detail_access"), 1) << back;
  }
}

TEST(KeepDays, NegativeIsAUsageError) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tail", "-db", dir.File("main.db"), "-keep-days", "-1", "a.log"},
        std::vector<std::string>{"listen", "-db", dir.File("main.db"), "-keep-days", "-1"},
        std::vector<std::string>{"replay", "-db", dir.File("main.db"), "-keep-days", "-1",
                                 "a.log"}}) {
    auto r = RunKestrovan(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err, "-keep-days 不能为负数\n") << args[0];
  }
}

}  // namespace
}  // namespace kestrovan::cli
