// Store::CheckpointIfDue: emptying the write-ahead logs now and then.
#include "store/store.h"

namespace kestrovan::store {
namespace {

// Copies the log into the file and truncates it to zero bytes. The pragma
// answers one row: busy (1 when readers kept it from finishing), log frames,
// frames copied.
Status truncateLog(Database& db, int wait_ms, int restore_ms) {
  db.SetBusyTimeout(wait_ms);
  const Status out = [&db]() -> Status {
    auto st = db.Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return Fail(st.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (*row && st->Int(0) != 0) return Fail("database is locked");
    return {};
  }();
  db.SetBusyTimeout(restore_ms);
  return out;
}

}  // namespace

Result<bool> Store::CheckpointIfDue(std::chrono::steady_clock::duration every) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - last_checkpoint_ < every) return false;
  last_checkpoint_ = now;
  if (!db_.valid()) return Fail("主库未打开");
  Status main = truncateLog(db_, kCheckpointWaitMs, opts_.busy_timeout_ms);
  Status detail;
  if (detail_db_.valid())
    detail = truncateLog(detail_db_, kCheckpointWaitMs, opts_.busy_timeout_ms);
  if (!main) return Fail(main.error());
  if (!detail) return Fail(detail.error());
  return true;
}

}  // namespace kestrovan::store
