/*
 * Copies a SQLite database to a destination through the online backup API without touching the
 * destination until a whole checked copy exists. BackupDatabase opens the source read-only and
 * probes it. copyPages then fills a fresh temporary file beside the destination, and quickCheck
 * validates it. The file is synced, renamed over the destination, and its directory synced. A
 * failed copy, check or rename removes the temporary file and its companions.
 */
#include "store/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <variant>

#include "base/fs.h"
#include "store/sqlite.h"

namespace kestrovan::store {
namespace {

// A busy source (a writer recovering the log) is tried again this often.
constexpr int kBusyTries = 50;
// With 50 tries 100 ms apart, a source that stays busy for about five seconds fails the copy.
constexpr auto kBusyPause = std::chrono::milliseconds(100);

Status removeIfThere(const std::string& path) {
  // ENOENT counts as success, so a file that was never there is no error.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(ErrnoError("删除 " + path, errno));
}

Status removeWithCompanions(const std::string& path) {
  // The empty suffix removes the file itself; its stale journal or logs go too, so none is read
  // into the database reopened at that path.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) KV_TRY(removeIfThere(path + suffix));
  return {};
}

Status syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("打开 " + path, errno));
  const int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError("同步 " + path, err));
  return {};
}

bool sameFile(const std::string& a, const std::string& b) {
  // Device and inode catch a destination that reaches the source through another path or link; a
  // failed stat (no destination yet) means not the same.
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The copy itself: every page of one committed moment of `src` into `dest`.
Result<int64_t> copyPages(Database& src, Database& dest) {
  sqlite3_backup* b = sqlite3_backup_init(dest.handle(), "main", src.handle(), "main");
  if (b == nullptr) return Fail(sqlite3_errmsg(dest.handle()));
  int rc = SQLITE_OK;
  for (int tries = 0; tries < kBusyTries; ++tries) {
    // -1: all pages in one step, on one read transaction of the source.
    rc = sqlite3_backup_step(b, -1);
    // Only busy and locked are retried; SQLITE_DONE or any other code ends the loop.
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  // Read before finish, which frees the backup object.
  const int64_t pages = sqlite3_backup_pagecount(b);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    const int err = sqlite3_errcode(dest.handle());
    return Fail(err != SQLITE_OK ? sqlite3_errmsg(dest.handle()) : sqlite3_errstr(rc));
  }
  return pages;
}

Status quickCheck(Database& db) {
  KV_ASSIGN(v, db.QueryValue("PRAGMA quick_check"));
  const auto* text = std::get_if<std::string>(&v);
  // Anything but the single text "ok" is a failure, a missing or non-text value included.
  if (text == nullptr || *text != "ok") {
    return Fail("副本校验失败: " + (text != nullptr ? *text : std::string("无结果")));
  }
  return {};
}

}  // namespace

Result<BackupCopy> BackupDatabase(const std::string& src, const std::string& dest) {
  if (sameFile(src, dest)) return Fail("备份目标与源库是同一个文件: " + dest);
  OpenOptions ro;
  ro.read_only = true;
  KV_ASSIGN(source, Database::Open(src, ro));
  // A file that is not a database fails here, before anything is written.
  KV_TRY(source.QueryValue("SELECT COUNT(*) FROM sqlite_master"));

  const std::string tmp = dest + ".tmp";
  KV_TRY(removeWithCompanions(tmp));
  BackupCopy copy;
  {
    KV_ASSIGN(out, Database::Open(tmp));
    auto pages = copyPages(source, out);
    // A failed copy becomes the status, so one cleanup path serves both failures.
    Status checked = pages ? quickCheck(out) : Status(Fail(pages.error()));
    // Close errors fail the backup as well.
    if (checked) checked = out.Close();
    if (!checked) {
      (void)out.Close();
      (void)removeWithCompanions(tmp);
      return Fail(checked.error());
    }
    copy.pages = *pages;
  }
  (void)source.Close();

  struct stat st {};
  if (::stat(tmp.c_str(), &st) != 0) return Fail(ErrnoError("stat " + tmp, errno));
  copy.bytes = st.st_size;
  // Synced before the rename, so the new name never points at unwritten data.
  KV_TRY(syncPath(tmp, O_RDONLY));
  // Log files left beside an earlier copy would be read into the new one.
  KV_TRY(removeIfThere(dest + "-wal"));
  KV_TRY(removeIfThere(dest + "-shm"));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    (void)removeWithCompanions(tmp);
    return Fail(ErrnoError("改名 " + tmp, err));
  }
  // The directory is synced so that the rename itself is durable.
  KV_TRY(syncPath(fs::DirOf(dest), O_RDONLY | O_DIRECTORY));
  return copy;
}

}  // namespace kestrovan::store
