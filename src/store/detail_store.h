// DetailStore: where the writer puts the detail rows (one per request) of
// the snapshots it has stored. Today the per-day SQLite files beside the main
// database (DetailFiles below); another store (a column database) plugs in
// here.
//
// Rows come with their final dictionary ids (the main database's dict_*
// ids, Store::ResolveDetail) and their local day. The writer hands them over
// in the order the requests were fed, one day at a time, and says when the
// previous day will get no more rows.
//
// A store that must keep exactly the rows of the lines whose figures the
// main database keeps, after a crash at any moment (the ClickHouse spool,
// chstore/writer.h), stages them inside the figures' transaction instead:
// when StagesWithFigures() is true, the writer calls Stage from inside that
// transaction (every day's rows of the batch at once), then Finish with its
// outcome, and never WriteDay.
//
// Threads: called by the agent's writer thread only (and, after it has
// stopped, by the thread that closes the agent); an implementation needs no
// lock of its own for that.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "store/detail_row.h"

namespace kestrovan::store {

class Database;
class Store;

class DetailStore {
 public:
  virtual ~DetailStore() = default;
  // Stores the rows of local day `day` (YYYYMMDD), in order: all or none.
  virtual Status WriteDay(int day, std::span<const DetailRow> rows) = 0;
  // The day before the current one gets no more rows (its file may close).
  // A failure loses nothing: rows written later reopen what they need.
  virtual Status CloseDay() = 0;
  // No more rows at all.
  virtual Status Close() = 0;

  // See the top of this file. Stage runs inside the transaction on the main
  // database `db` (rows with final ids; `default_day` for those without a
  // date); its failure rolls the transaction back. Finish follows every
  // Stage call's transaction: committed or rolled back.
  virtual bool StagesWithFigures() const { return false; }
  virtual Status Stage(Database& db, std::span<const DetailRow> rows, int default_day);
  virtual void Finish(bool committed);
};

// The per-day SQLite files detail-YYYYMMDD.db in a directory, written
// through the store (Store::WriteDetailFor: one file open at a time, under
// the store's lock). The store must outlive it.
class DetailFiles final : public DetailStore {
 public:
  DetailFiles(Store& st, std::string dir) : st_(st), dir_(std::move(dir)) {}
  Status WriteDay(int day, std::span<const DetailRow> rows) override;
  Status CloseDay() override;
  Status Close() override;

 private:
  Store& st_;
  const std::string dir_;
};

}  // namespace kestrovan::store
