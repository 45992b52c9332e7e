// Spool: batches of detail rows on disk, each the exact body of the insert
// that stores it in ClickHouse, waiting to be sent (sender.h).
//
// Every batch goes through the spool, not only while ClickHouse is away: a
// batch is written as <seq>.tmp inside the main database's transaction that
// stores the figures of the same lines (writer.h), and renamed to
// <seq>-<day>-<rows>.tsv once that transaction has committed. The main
// database records, in that transaction, the sequence numbers it made
// (table chstore_spool), so after a crash at any moment:
//   - a .tsv file belongs to stored lines: it is sent;
//   - a .tmp file within the last recorded range belongs to stored lines
//     whose rename did not happen yet: it is renamed and sent;
//   - any other .tmp file belongs to a transaction that never committed
//     (those lines are not stored, and a followed file reads them again):
//     it is removed.
// So the rows that reach ClickHouse are exactly those of the lines the main
// database holds.
//
// The directory is bounded (SpoolOptions::max_bytes): a batch that would
// not fit is not written; its rows are counted as lost (writer.h).
// One process owns a spool directory at a time (a lock file).
//
// Threads: the writer thread writes, publishes and discards; the sender
// thread takes ready batches and removes them. mu_ guards ready_ and bytes_.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrovan::chstore {

struct SpoolBatch {
  uint64_t seq = 0;  // order of writing in this spool
  uint64_t id = 0;   // the rows' `batch` value (BatchID of the spool and seq)
  int day = 0;       // YYYYMMDD: the partition all its rows belong to
  int64_t rows = 0;
  int64_t bytes = 0;
  // Set when the batch may be in ClickHouse already: recovered after a
  // restart, or an insert holding it failed.
  bool uncertain = false;
  // The insert body while it is still in memory (fresh batches); empty: read
  // the file.
  std::shared_ptr<const std::string> body;
};

struct SpoolOptions {
  std::string dir;                  // created when missing (0700: the rows are private)
  int64_t max_bytes = 1LL << 30;    // the most the directory holds
  int64_t memory_bytes = 64 << 20;  // fresh bodies kept in memory for the sender
};

class Spool {
 public:
  // Creates and locks the directory and reads (or makes) its identity.
  static Result<std::unique_ptr<Spool>> Open(const SpoolOptions& opts);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The spool's own random 64-bit identity (kept in the directory): names
  // it in the main database and makes its batch ids its own.
  uint64_t uid() const { return uid_; }
  std::string UidText() const;
  // The batch id of a sequence number: 32 bits from the uid (two spools, two
  // collectors, do not share ids) above the number's low 32 bits.
  uint64_t BatchID(uint64_t seq) const;

  // Reads the batches left by an earlier process: `first_seq`..`last_seq`
  // is the range the main database recorded last (0, 0 when none); see the
  // top of this file. Call once, before the first Write.
  Status Recover(uint64_t first_seq, uint64_t last_seq);

  // The next sequence number to write (writer thread).
  uint64_t NextSeq() const { return next_seq_; }
  // Whether `bytes` more fit under the bound now.
  bool Fits(int64_t bytes) const;
  // Writes <seq>.tmp (writer thread). The batch is not ready until Publish.
  Result<SpoolBatch> Write(int day, int64_t rows, std::string body);
  // The transaction committed: renames the files and makes them ready.
  Status Publish(std::span<SpoolBatch> batches);
  // It did not: removes the files.
  void Discard(std::span<const SpoolBatch> batches);

  // The ready batches, oldest first (sender thread).
  std::vector<SpoolBatch> Ready(size_t max_count) const;
  // The insert body of a ready batch (from memory, else from its file).
  Result<std::string> Body(const SpoolBatch& b) const;
  // Marks ready batches as possibly stored (an insert holding them failed).
  void MarkUncertain(std::span<const SpoolBatch> batches);
  // Removes stored (or expired) batches from the queue and the directory.
  void Remove(std::span<const SpoolBatch> batches);

  int64_t ReadyCount() const;
  int64_t ReadyRows() const;
  int64_t Bytes() const;

 private:
  Spool(SpoolOptions opts, int lock_fd, uint64_t uid);
  std::string readyPath(const SpoolBatch& b) const;
  std::string tmpPath(uint64_t seq) const;

  const SpoolOptions opts_;
  const int lock_fd_;
  const uint64_t uid_;
  uint64_t next_seq_ = 1;  // writer thread

  mutable std::mutex mu_;  // guards ready_, bytes_, memory_
  std::deque<SpoolBatch> ready_;
  int64_t bytes_ = 0;   // every file in the directory, written or ready
  int64_t memory_ = 0;  // bodies held in ready_
};

}  // namespace kestrovan::chstore
