/*
 * Keeps running totals per network sender in the net_sender table, keyed by transport and address.
 * EnsureSenderTable must run before AddSenderCounts, because preparing the upsert fails on a
 * database without the table. Each batch of deltas is folded into the stored rows inside one
 * immediate transaction. ReadSenders returns the rows sorted by key, or an empty list when the
 * table is absent.
 */
#include "store/senders.h"

namespace kestrovan::store {
namespace {

constexpr const char* kSenderTable = R"(
CREATE TABLE IF NOT EXISTS net_sender (
  transport  TEXT    NOT NULL,
  address    TEXT    NOT NULL,
  received   INTEGER NOT NULL DEFAULT 0,
  parsed     INTEGER NOT NULL DEFAULT 0,
  failed     INTEGER NOT NULL DEFAULT 0,
  lost       INTEGER NOT NULL DEFAULT 0,
  refused    INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL DEFAULT 0,
  last_seen  INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (transport, address)
) WITHOUT ROWID)";

// A time of 0 is unknown: it neither wins the earliest nor the latest.
constexpr const char* kAdd = R"(
INSERT INTO net_sender (transport, address, received, parsed, failed, lost, refused,
                        first_seen, last_seen)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT (transport, address) DO UPDATE SET
  received = received + excluded.received,
  parsed = parsed + excluded.parsed,
  failed = failed + excluded.failed,
  lost = lost + excluded.lost,
  refused = refused + excluded.refused,
  first_seen = CASE WHEN first_seen = 0 OR (excluded.first_seen > 0 AND excluded.first_seen < first_seen)
                    THEN excluded.first_seen ELSE first_seen END,
  last_seen = MAX(last_seen, excluded.last_seen))";

}  // namespace

Status EnsureSenderTable(Database& db) { return db.Exec(kSenderTable); }

Status AddSenderCounts(Database& db, std::span<const SenderRow> rows) {
  // An empty batch returns before BEGIN, so it takes no write lock.
  if (rows.empty()) return {};
  // A failed row returns early, and the transaction's destructor then rolls back every row already
  // added in this batch.
  KV_ASSIGN(tx, db.Begin(TxMode::kImmediate));
  KV_ASSIGN(st, db.Prepare(kAdd));
  for (const SenderRow& r : rows) {
    // Each row is a delta: a stored received of 10 plus a row's 5 gives 15. A stored first_seen of
    // 100 stays 100 against a row's 0 and becomes 80 against a row's 80.
    KV_TRY(st.Exec(r.transport, r.address, r.received, r.parsed, r.failed, r.lost, r.refused,
                   r.first_seen, r.last_seen));
  }
  st = Statement();  // finalized before the commit
  return tx.Commit();
}

Result<std::vector<SenderRow>> ReadSenders(Database& db) {
  std::vector<SenderRow> out;
  KV_ASSIGN(exists,
            db.QueryValue("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                          "net_sender"));
  // Table names are unique in sqlite_master, so the count is 0 or 1; anything but 1 means no table
  // and an empty result.
  if (exists != Value(int64_t{1})) return out;
  KV_ASSIGN(st, db.Prepare("SELECT transport, address, received, parsed, failed, lost, refused,"
                           " first_seen, last_seen FROM net_sender ORDER BY transport, address"));
  for (;;) {
    KV_ASSIGN(more, st.Step());
    if (!more) break;
    SenderRow r;
    r.transport = st.Text(0);
    r.address = st.Text(1);
    r.received = st.Int(2);
    r.parsed = st.Int(3);
    r.failed = st.Int(4);
    r.lost = st.Int(5);
    r.refused = st.Int(6);
    r.first_seen = st.Int(7);
    r.last_seen = st.Int(8);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kestrovan::store
