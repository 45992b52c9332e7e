// Writer: the ingest side of the ClickHouse detail store. The agent's
// writer thread hands it each batch of detail rows inside the main
// database's transaction that stores the figures of the same lines; it
// turns the rows into an insert body (texts looked up, the day's row ids
// given), spools it (spool.h) and, once that transaction has committed,
// lets the sender (sender.h) store it in ClickHouse.
//
// What the main database keeps for it (tables made at Open):
//   chstore_spool(spool, first_seq, last_seq): per spool, the batches made
//     by the last committed transaction (the spool's recovery rule);
//   chstore_day(day, next_id): the next row id of each day. Rows get ids in
//     the order they are stored, from 1 each day, as the SQLite detail
//     store's row ids go, so both stores answer with the same ids and the
//     same order; kept in the main database, in the same transactions, so
//     that ids continue across restarts and between processes;
//   chstore_lost(day, site_id, rows): rows that found the spool full while
//     ClickHouse was away (counted, said, never silently dropped).
//
// It is the agent's detail store (store/detail_store.h) when the rows go to
// ClickHouse: it stages them with the figures.
//
// Threads: Stage and Finish on the agent's writer thread only, in pairs;
// the rest from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "chstore/endpoint.h"
#include "chstore/sender.h"
#include "chstore/spool.h"
#include "chstore/texts.h"
#include "store/detail_row.h"
#include "store/detail_store.h"
#include "store/sqlite.h"

namespace kestrovan::chstore {

struct WriterOptions {
  Endpoint endpoint;
  std::string main_db_path;  // the main database (its tables above)
  SpoolOptions spool;        // dir empty: <main database>.chspool beside it
  // The oldest day kept (YYYYMMDD; 0 or empty: every day). Older days are
  // dropped from ClickHouse at start and then hourly, and spooled batches of
  // them are not sent.
  std::function<int()> cutoff;
  std::function<void(const std::string&)> say;
  // How long Close waits for ClickHouse to take the spooled rows; what is
  // left is sent at the next start.
  std::chrono::milliseconds drain_wait{30000};
  // Shorter waits for tests (the sender's back-off).
  std::chrono::milliseconds first_backoff{500};
};

// What the store has done so far (this process), for notices and stats.
struct WriterStats {
  int64_t spooled_rows = 0;  // rows waiting in the spool
  int64_t sent_rows = 0;     // rows stored in ClickHouse
  int64_t lost_rows = 0;     // rows the full spool could not keep
  std::string last_error;    // "" while ClickHouse answers
};

class Writer final : public store::DetailStore {
 public:
  // Opens the spool and recovers it against the main database, and starts
  // the sender (which makes the table when ClickHouse first answers:
  // ingestion does not wait for it).
  static Result<std::unique_ptr<Writer>> Open(WriterOptions opts);
  ~Writer() override;  // stops the sender; spooled batches stay for the next run
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Inside the caller's transaction on the main database `db`: spools the
  // rows (each to the batch of its own day; `default_day` for rows without
  // one) and records what the transaction must hold. A failure leaves
  // nothing spooled; the caller rolls back.
  Status Stage(store::Database& db, std::span<const store::DetailRow> rows,
               int default_day) override;
  // After the transaction: committed or rolled back.
  void Finish(bool committed) override;
  bool StagesWithFigures() const override { return true; }
  // Rows come only through Stage: this fails.
  Status WriteDay(int day, std::span<const store::DetailRow> rows) override;
  Status CloseDay() override { return {}; }
  // Waits up to WriterOptions::drain_wait for the spool to empty and says
  // what is left (sent at the next start); stops the sender.
  Status Close() override;

  // Waits up to `wait` for every spooled batch to be stored; false when
  // some are left (they are sent at the next start).
  bool Drain(std::chrono::milliseconds wait);
  WriterStats Stats() const;
  const Endpoint& endpoint() const { return opts_.endpoint; }

 private:
  explicit Writer(WriterOptions opts);
  Status stageDay(store::Database& db, std::span<const store::DetailRow> rows, int day);

  const WriterOptions opts_;
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<Sender> sender_;
  Texts texts_;                     // writer thread
  std::vector<SpoolBatch> staged_;  // writer thread: written, transaction open
  int64_t staged_lost_ = 0;         // writer thread: rows counted lost, transaction open
  std::atomic<int64_t> lost_rows_{0};
};

// Appends one row to an insert body (the column order of schema.h).
void AppendRow(std::string& out, const store::DetailRow& r, int day, int64_t id, uint64_t batch,
               const Texts& texts);

}  // namespace kestrovan::chstore
