// Store: the ingest side's handle on the main SQLite database and on the
// current per-day detail database.
//
// The main database holds every site's aggregated statistics (schema in
// main_schema.sql). Long strings (URIs, IPs, referers, user agents, methods)
// live once in the dict_* tables and are referred to by id; the store keeps
// every dictionary in memory (value -> id), so a string seen before costs one
// hash look-up. Id 0 always means the empty string.
//
// Write stores one aggregator Snapshot in one transaction of upserts: deltas
// are added, peaks/unique counts/day totals keep the larger value, a few
// values are overwritten. A snapshot is stored whole or not at all; writing
// the same snapshot twice adds its deltas twice.
//
// Threads: every public method may be called from any thread. One mutex (mu_)
// serialises all of them: site registration, snapshot writes (for the whole
// transaction), dictionary look-ups, day-total reads and detail operations.
// CachedDetailIDs is the exception: it reads the committed dictionary caches
// under their own reader-writer lock (dict_mu_, taken after mu_ by the
// writers of the caches, never held across a statement), so ingest threads
// never wait for a transaction; the agent calls it under a site lock. Every
// other call is made without the caller's locks: mu_ may be held for a whole
// write, and a caller must not hold a lock that the writing thread needs.
// (The agent writes from one thread of its own; see agent/writer.h.)
//
// Failure injection for tests: SQLite itself provides the seams.
//  - A write lock held by another connection (BEGIN IMMEDIATE on a second
//    Database) past StoreOptions::busy_timeout_ms makes Write/WriteDetail
//    fail at their BEGIN with "database is locked".
//  - A trigger created in the file from a second connection (not TEMP: a
//    temporary trigger only fires on its own connection), e.g.
//      CREATE TRIGGER boom BEFORE INSERT ON missing_path
//        BEGIN SELECT RAISE(ABORT, 'boom'); END;
//    makes a Write fail in the middle of its transaction (after the minute,
//    day and dimension rows and new dictionary strings), which must roll all
//    of them back. The same works on detail_access for detail batches.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agg/snapshot.h"
#include "base/error.h"
#include "store/detail_row.h"
#include "store/distinct.h"
#include "store/positions.h"
#include "store/sqlite.h"

namespace kestrovan::store {

// How a Store opens its databases. Plain settings, one comment each.
struct StoreOptions {
  // How long a statement waits for another connection's lock before failing
  // with "database is locked". Tests shorten it to provoke that failure.
  int busy_timeout_ms = 5000;
  // Current Unix time in seconds (site created_at/updated_at, metric_day
  // updated_at, agent_run ts). Empty: the system clock.
  std::function<int64_t()> clock;
};

// A day row read back by LoadDayTotals.
struct StoredDay {
  // The eight request totals (Request .. RecvBytes); Status and Methods stay
  // empty. Empty optional when the day has no row.
  std::optional<agg::Totals> totals;
  int64_t unique_ips = 0;
  int64_t unique_uvs = 0;
  int64_t unique_uris = 0;
};

class Store {
 public:
  // Creates the directory of `path` (mode 0755, with missing parents), opens
  // or creates the main database, runs the whole schema ("建表失败: <cause>"
  // when it fails, e.g. for a file that is not a database) and reads the
  // dictionaries into memory. The store owns the connection.
  static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                             const StoreOptions& opts = {});
  // The first steps of Open on a connection of the caller's: the directory,
  // the file, the whole schema ("建表失败: <cause>"). For readers that must
  // see a new database as empty tables (store/read.h).
  static Result<Database> OpenWithSchema(const std::string& path, const OpenOptions& oo);

  ~Store();  // Close(), ignoring its error
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the open detail database, if any, then the main database and
  // returns the main database's close error. Later calls fail with
  // "主库未打开" (Close itself is then a no-op).
  Status Close();

  // The main database connection, for tests that read back on the store's
  // own thread what it wrote (the commands and the API open connections of
  // their own, store/read.h). Not synchronised (the connection is opened without
  // SQLite's own mutex): do not use it while another thread may be inside
  // the store.
  Database& DB() { return db_; }
  const std::string& path() const { return path_; }

  // The id of a site name, registering it on first sight (created_at once,
  // updated_at refreshed the first time each process asks). Cached; an
  // error caches nothing.
  Result<int64_t> SiteID(std::string_view name);

  // Dictionary ids outside any transaction, final at once: 0 for the empty
  // string; otherwise the cached id, or the string is inserted
  // (insert-or-ignore, so concurrent processes agree) and its id cached.
  // Strings are taken whole; callers cut them where they must. The agent's
  // detail rows do not wait for this (CachedDetailIDs below).
  Result<int64_t> URIID(std::string_view uri) { return dictID(kURI, uri); }
  Result<int64_t> IPID(std::string_view ip) { return dictID(kIP, ip); }
  Result<int64_t> RefererID(std::string_view referer) { return dictID(kReferer, referer); }
  Result<int64_t> UAID(std::string_view ua) { return dictID(kUA, ua); }
  Result<int64_t> MethodID(std::string_view method) { return dictID(kMethod, method); }

  // The ids of a detail row's five texts from the dictionary caches alone:
  // no statement is run and no write in progress is waited for (the caches
  // have a lock of their own, see dict_mu_). The empty text gets 0. A text
  // not in the dictionary yet gets a provisional id (below -1), the same for
  // every row with that text, which a later Write, ResolveDetail or
  // WriteDetail turns into the text's id: the new texts are inserted first,
  // in the order they were first given out here, so they get the ids that
  // looking each up at once would have given. Rows keep no copy of their
  // texts.
  void CachedDetailIDs(std::string_view uri, std::string_view ip, std::string_view referer,
                       std::string_view ua, std::string_view method, int64_t ids[5]);

  // Forgets the dictionary caches and gives their memory back; looked-up
  // strings refill them from the database on demand. Used under memory
  // pressure.
  void DropCaches();

  // The final id of each provisional id is kept until the caller says no row
  // holds it any more: take a mark, lower it with every row that may still
  // hold a provisional id (Hold), then ForgetResolved(mark). Rows whose ids
  // are taken after the mark cannot hold one below it: those texts were
  // final by then.
  class ProvisionalMark {
   public:
    void Hold(const DetailRow& row);

   private:
    friend class Store;
    int64_t from_[5] = {};  // per dictionary: the first index still kept
  };
  ProvisionalMark ResolvedMark() const;
  void ForgetResolved(const ProvisionalMark& mark);
  // How many final ids of provisional ids are kept (they cost memory).
  size_t ProvisionalIDsKept() const;

  // Stores one snapshot atomically (see the top of this file). A snapshot
  // with Date 0 is a success that writes nothing. On failure nothing of the
  // snapshot is stored and the error is returned; the snapshot is not kept.
  // The texts with provisional ids (CachedDetailIDs) are inserted first, in a
  // transaction of their own.
  Status Write(const agg::Snapshot& snap);
  // The same, with the positions of followed files whose lines the snapshot
  // holds written in the same transaction (store/positions.h).
  Status Write(const agg::Snapshot& snap, std::span<const FilePosition> positions);
  // The same for several snapshots (of two days of one site), all in one
  // transaction; those with Date 0 are skipped.
  Status Write(std::span<const agg::Snapshot* const> snaps,
               std::span<const FilePosition> positions);
  // The same, with `in_tx` run inside the transaction after the snapshots
  // and positions (mu_ held: it must not call the store): work of another
  // store that must be kept exactly when these figures are, such as the
  // ClickHouse detail spool (chstore/writer.h). Its failure rolls back the
  // whole write. With `in_tx` the transaction runs even when every snapshot
  // has Date 0.
  Status Write(std::span<const agg::Snapshot* const> snaps, std::span<const FilePosition> positions,
               const std::function<Status(Database&)>& in_tx);
  // Followed files' positions (store/positions.h; defined in positions.cpp):
  // the rows of one file (the table is made when missing), and rows written
  // in a transaction of their own.
  Result<std::vector<FilePosition>> LoadPositions(const std::string& path);
  Status WritePositions(std::span<const FilePosition> rows);

  // Reads the stored day row of a site (to resume a day after a restart).
  Result<StoredDay> LoadDayTotals(int date, int64_t site_id);

  // ---- Detail databases: detail-YYYYMMDD.db in a directory ----

  // Makes the detail database of `date` in `dir` the open one: a no-op when
  // it already is; otherwise closes the open one, creates `dir` (0755),
  // opens/creates the file and prepares the insert. After a failure no
  // detail database is open.
  Status OpenDetail(const std::string& dir, int date);
  // Inserts the rows, in order, into the open detail database in one
  // transaction: all of them or none. Empty: success, nothing opened.
  // No detail database open: "明细库未打开".
  Status WriteDetail(std::span<const DetailRow> rows);
  // Closes the open detail database, if any.
  Status CloseDetail();
  // OpenDetail(dir, date) and WriteDetail(rows) under one hold of the lock,
  // so that rows of one day can never land in another day's file when
  // several threads flush days concurrently. Empty rows: success, nothing
  // opened.
  Status WriteDetailFor(const std::string& dir, int date, std::span<const DetailRow> rows);
  // Gives rows their final ids: provisional ids (CachedDetailIDs) become
  // the ids of their texts, inserting the texts not inserted yet first. A
  // failure changes no row. WriteDetail does the same for rows that still
  // hold provisional ids, without changing them.
  Status ResolveDetail(std::span<DetailRow> rows);

  // Runs `fn` under the store's lock with the date of the open detail
  // database (0 when none is open): no detail database is opened, written or
  // closed while it runs, so a detail file other than the open one can be
  // removed without a write landing in it meanwhile. `fn` must not call the
  // store and should be brief: every store call waits for it.
  void WithDetailLock(const std::function<void(int open_date)>& fn);

  // The file name of a day's detail database inside `dir`.
  static std::string DetailPath(const std::string& dir, int date);

  // ---- Write-ahead logs (checkpoint.cpp) ----

  // How often CheckpointIfDue works, and how long it waits for readers.
  static constexpr std::chrono::seconds kCheckpointEvery{180};
  static constexpr int kCheckpointWaitMs = 1000;

  // Copies the write-ahead log of the main database, and of the open detail
  // database, back into its file and empties it, when at least `every` has
  // passed since the store opened or since the last attempt; false when it
  // was not due. SQLite's own checkpoints copy pages but can start the log
  // over only at a moment no reader is using it, which a server that is read
  // all the time may never offer: the log would grow without bound. This one
  // waits up to kCheckpointWaitMs for the readers that use the log to
  // finish. A failure ("database is locked" while a reader stays, or a
  // reader's snapshot still needs the log) changes nothing and is harmless:
  // the next attempt, `every` later, tries again.
  Result<bool> CheckpointIfDue(std::chrono::steady_clock::duration every = kCheckpointEvery);

 private:
  enum DictKind { kURI, kIP, kReferer, kUA, kMethod, kDictCount };
  // The first provisional id; -1 marks an id still unknown (DetailRow).
  static constexpr int64_t kFirstProvisional = -2;

  // One dictionary table with its in-memory cache. All fields guarded by
  // mu_; `ids` is changed only with dict_mu_ held exclusively too, and read
  // either under mu_ or under dict_mu_ shared (CachedDetailIDs).
  struct Dict {
    const char* table = nullptr;
    absl::flat_hash_map<std::string, int64_t> ids;  // committed: value -> id
    // Ids learned inside the running Write's transaction; moved into `ids`
    // when it commits, dropped when it rolls back (they would not exist).
    absl::flat_hash_map<std::string, int64_t> pending;
    // Texts given a provisional id by CachedDetailIDs and not inserted yet:
    // text -> provisional id (kFirstProvisional - i for the i-th ever given).
    // resolved[i - resolved_base] is the dictionary id of the i-th once it is
    // inserted (0 before); those below resolved_base are forgotten
    // (ForgetResolved). Changed only with dict_mu_ held exclusively, read
    // under dict_mu_ (shared or exclusive).
    absl::flat_hash_map<std::string, int64_t> provisional;
    std::vector<int64_t> resolved;
    int64_t resolved_base = 0;
    Statement insert;  // kept: INSERT OR IGNORE INTO <table>(val) VALUES(?)
    Statement select;  // kept: SELECT id FROM <table> WHERE val = ?
  };

  // Statements of Write kept across calls; prepared on first use.
  struct WriteStatements {
    Statement minute, day, uri, ip, referer, status, method, spider, dim_spider, ua, browser, os,
        session, slow, missing, run;
  };

  Store(Database db, std::string path, StoreOptions opts);

  int64_t now() const;
  void loadCaches();

  Result<int64_t> dictID(DictKind kind, std::string_view value);
  // Inside Write's transaction (mu_ held by Write; the lock is not taken
  // again). New ids go to the pending cache until the commit.
  Result<int64_t> dictIDTx(const Transaction& tx, DictKind kind, std::string_view value);
  Result<int64_t> resolveLocked(Dict& d, std::string_view value, bool in_tx);
  void endWrite(bool committed);
  // Inserts the texts with provisional ids into their dictionaries, in the
  // order the ids were given, in one transaction (mu_ held); nothing changes
  // when it fails.
  Status resolveProvisionalLocked();
  // The dictionary id behind a provisional id (others returned as they are);
  // -1 when it is not resolved yet. Takes dict_mu_ shared; the Locked form
  // is for a caller that holds it.
  int64_t finalID(DictKind kind, int64_t id) const;
  int64_t finalIDLocked(DictKind kind, int64_t id) const;

  Result<Statement*> kept(Statement& slot, std::string_view sql);
  Status writeLocked(const Transaction& tx, const agg::Snapshot& s);
  Status writeMinutes(const agg::Snapshot& s);
  Status writeDay(const Transaction& tx, const agg::Snapshot& s);
  Status writeDims(const Transaction& tx, const agg::Snapshot& s);
  Status writeVisits(const Transaction& tx, const agg::Snapshot& s);

  Status openDetailLocked(const std::string& dir, int date);
  Status writeDetailLocked(std::span<const DetailRow> rows);
  Status closeDetailLocked();

  const StoreOptions opts_;
  const std::string path_;  // the main database path as given to Open

  // Guards every field below and every use of the two connections.
  mutable std::mutex mu_;
  // Lets ingest threads read the committed dictionary caches without mu_,
  // which a snapshot write holds for its whole transaction. Taken after mu_.
  mutable std::shared_mutex dict_mu_;
  Database db_;                                         // main database
  absl::flat_hash_map<std::string, int64_t> site_ids_;  // name -> id, filled on demand
  Dict dicts_[kDictCount];                              // in DictKind order
  Statement site_upsert_, site_select_, day_select_;    // kept
  WriteStatements ws_;                                  // kept
  DistinctWriter distinct_;                             // the day sets' writes
  // The open detail database, its date and path (kept after CloseDetail),
  // and its kept insert.
  Database detail_db_;
  int detail_date_ = 0;
  std::string detail_path_;
  Statement detail_ins_;
  // When CheckpointIfDue last tried (or the store opened).
  std::chrono::steady_clock::time_point last_checkpoint_ = std::chrono::steady_clock::now();
};

// The parameter list of an insert with n values: "" for n <= 0, "?,?,?" for 3.
std::string placeholders(int n);

}  // namespace kestrovan::store
