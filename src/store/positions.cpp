/*
 * Reads and writes the tail_position rows of followed files. The free functions run on a database
 * the caller provides, inside its transaction if any. The Store methods take the store's lock and
 * check that the main database is open first. Loading creates the table before the query, so a
 * database without it still answers. Writing wraps all the upserts in one immediate transaction.
 */
#include "store/positions.h"

#include <mutex>

#include "store/store.h"

namespace kestrovan::store {
namespace {

constexpr const char* kCreateSQL =
    "CREATE TABLE IF NOT EXISTS tail_position ("
    " path TEXT NOT NULL,"
    " site_id INTEGER NOT NULL,"
    " inode INTEGER NOT NULL,"
    " offset INTEGER NOT NULL,"
    " PRIMARY KEY (path, site_id)) WITHOUT ROWID";

constexpr const char* kSelectSQL =
    "SELECT site_id, inode, offset FROM tail_position WHERE path = ?";

constexpr const char* kUpsertSQL =
    "INSERT INTO tail_position(path, site_id, inode, offset) VALUES(?, ?, ?, ?)"
    " ON CONFLICT(path, site_id) DO UPDATE SET inode = excluded.inode, offset = excluded.offset";

}  // namespace

Status CreatePositionTable(Database& db) { return db.Exec(kCreateSQL); }

Result<std::vector<FilePosition>> LoadPositions(Database& db, const std::string& path) {
  KV_ASSIGN(q, db.Prepare(kSelectSQL));
  KV_TRY(q.Bind(path));
  std::vector<FilePosition> rows;
  for (;;) {
    KV_ASSIGN(more, q.Step());
    if (!more) return rows;
    // The inode is kept as a signed SQLite INTEGER and cast back to uint64_t here, matching the
    // cast in WritePositions, so a large inode comes back unchanged.
    rows.push_back({path, q.Int(0), static_cast<uint64_t>(q.Int(1)), q.Int(2)});
  }
}

Status WritePositions(Database& db, std::span<const FilePosition> rows) {
  if (rows.empty()) return {};
  KV_ASSIGN(st, db.Prepare(kUpsertSQL));
  for (const FilePosition& r : rows) {
    KV_TRY(st.Exec(r.path, r.site_id, static_cast<int64_t>(r.inode), r.offset));
  }
  return {};
}

Result<std::vector<FilePosition>> Store::LoadPositions(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!db_.valid()) return Fail("主库未打开");
  // Created on every load, so the select below never fails on a database made before this table
  // existed.
  KV_TRY(CreatePositionTable(db_));
  return store::LoadPositions(db_, path);
}

Status Store::WritePositions(std::span<const FilePosition> rows) {
  if (rows.empty()) return {};
  std::lock_guard lock(mu_);
  if (!db_.valid()) return Fail("主库未打开");
  KV_ASSIGN(tx, db_.Begin(TxMode::kImmediate));
  Status s = store::WritePositions(db_, rows);
  // When an upsert or the commit fails, Rollback discards the rows already upserted, so a batch of
  // positions is stored whole or not at all.
  if (s) s = tx.Commit();
  tx.Rollback();
  return s;
}

}  // namespace kestrovan::store
