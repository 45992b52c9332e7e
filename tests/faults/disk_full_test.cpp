// A full disk during a flush: `tail` keeps its main database on a small tmpfs
// that a filler file fills up. The flush fails with SQLite's "database or
// disk is full", the failure is printed, following goes on, and once the
// filler is gone the kept snapshots are written: the day's totals come out
// exact. Where tmpfs cannot be mounted (no root, no CAP_SYS_ADMIN) the same
// failure is injected from a second connection with a trigger that raises
// that error on every snapshot's agent_run row.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "faults/fault_support.h"
#include "store/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::faults {
namespace {

using testing::StartKestrovan;
using testing::TempDir;

// A tmpfs mounted for the test's lifetime.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const char* options) : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `path` until the file system is full; returns the bytes written.
int64_t FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::string chunk(64 * 1024, 'x');
  int64_t total = 0;
  for (size_t size = chunk.size(); size >= 512; size /= 2) {
    for (;;) {
      const ssize_t n = ::write(fd, chunk.data(), size);
      if (n <= 0) break;
      total += n;
    }
  }
  ::close(fd);
  return total;
}

TEST(DiskFullTest, FailedFlushesAreKeptUntilThereIsSpace) {
  UseZone();
  const int today = Today();
  TempDir dir;
  Tmpfs fs(dir.File("fs"), "size=8m,mode=0755");
  if (!fs.mounted())
    std::printf("tmpfs not mounted (%s): injecting the failure with a trigger\n",
                fs.error().c_str());
  const std::string db = fs.mounted() ? dir.File("fs/main.db") : dir.File("main.db");
  const std::string log = dir.File("access.log");
  const std::string filler = dir.File("fs/filler");

  std::string text;
  int64_t next = 0;
  for (; next < 1000; ++next) text += Line(std::time(nullptr), next);
  ASSERT_TRUE(Append(log, text));
  auto p = StartKestrovan(
      {"tail", "-db", db, "-offset", dir.File("offsets.json"), "-detail=false", log}, {kZoneEnv});
  ASSERT_TRUE(p);
  ASSERT_EQ(WaitForDay(db, today, next), next) << p->Wait().err;

  // No more space: lines with new paths and addresses need new pages.
  if (fs.mounted()) {
    ASSERT_GT(FillUp(filler), 0);
  } else {
    auto other = store::Database::Open(db);
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        other->Exec("CREATE TRIGGER kv_disk_full BEFORE INSERT ON agent_run "
                    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }
  text.clear();
  for (const int64_t end = next + 4000; next < end; ++next)
    text += Line(std::time(nullptr), next, true);
  ASSERT_TRUE(Append(log, text));
  ASSERT_TRUE(p->WaitForOutput("刷盘失败", std::chrono::seconds(60), true)) << p->Wait().err;

  // Following goes on while the disk is full.
  text.clear();
  for (const int64_t end = next + 1000; next < end; ++next)
    text += Line(std::time(nullptr), next, true);
  ASSERT_TRUE(Append(log, text));

  // Space is back: the kept snapshots are written, in order, by the next flush.
  if (fs.mounted()) {
    ASSERT_EQ(::unlink(filler.c_str()), 0);
  } else {
    auto other = store::Database::Open(db);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec("DROP TRIGGER kv_disk_full"));
  }
  const int64_t stored = WaitForDay(db, today, next);
  p->Signal(SIGTERM);
  const auto r = p->Wait();
  // Lines are stamped with the time they are written: across midnight they
  // land on two days, and nothing below can hold.
  if (Today() != today) GTEST_SKIP() << "the date changed during the test";
  EXPECT_EQ(stored, next);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("database or disk is full"), std::string::npos) << r.err;

  EXPECT_EQ(Integrity(db), "ok");
  const DayFigures f = Figures(db, today);
  EXPECT_EQ(f, (DayFigures{next, next, next, next})) << ToString(f);
  // Every distinct path of the full-disk period has its row.
  EXPECT_EQ(
      QueryInt(db, fmt::format("SELECT COUNT(*) FROM dim_uri x JOIN dict_uri d ON d.id = x.uri_id "
                               "WHERE x.date = {} AND d.val LIKE '/only/%'",
                               today)),
      5000);
}

}  // namespace
}  // namespace kestrovan::faults
