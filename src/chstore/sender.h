// Sender: moves spooled batches (spool.h) into ClickHouse, each exactly once.
//
// ClickHouse 18.16 gives a plain MergeTree no insert de-duplication (block
// checksums are kept only by Replicated tables, which need ZooKeeper), so a
// retried insert would add its rows again. Instead every row carries its
// batch's id, and a batch is known to be stored or not by asking:
//   1. An insert of a day's batches is one block, written as one part per
//      shard, atomically (a part is renamed into place whole); on a
//      Distributed table the sharding key is the batch, so each batch lands
//      whole on one shard. A batch is therefore all there or not there.
//   2. A batch that was never handed to ClickHouse (made by this process,
//      no failed insert) is sent without asking.
//   3. Otherwise (recovered after a restart, or its insert failed with a
//      network error or timeout, when the server may or may not have stored
//      it): first wait until no insert of this spool is still running on
//      any server (system.processes, by the query id "kv-<spool>-..."),
//      then count its rows by batch id. All there: done. None: send again.
//      Some (which 1 rules out, but a server's own crash could leave): its
//      rows are deleted (ALTER TABLE ... DELETE, waited for) and it is sent
//      again.
// This works unchanged on current releases (where the deduplication token
// of 22.x would be an alternative only for non-Distributed tables).
// ReplacingMergeTree with SELECT ... FINAL would also hide repeats, but
// FINAL merges at read time, which on 18.16 makes every search of a busy
// day slow; the check costs one small query per uncertain insert.
//
// While ClickHouse is down or slow the sender waits and tries again (backing
// off up to 30 s); batches stay in the spool meanwhile. Batches of days
// before the retention cutoff are dropped unsent.
//
// Threads: Start runs one thread of its own; Drain and the counters may be
// called from any thread. mu_ guards last_error_ and the wake-up state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "chstore/endpoint.h"
#include "chstore/spool.h"

namespace kestrovan::chstore {

struct SenderOptions {
  int64_t max_rows = 500000;      // rows of one insert at most
  int64_t max_bytes = 128 << 20;  // body bytes of one insert at most
  // The oldest day kept (YYYYMMDD), 0 for all; read before each insert.
  std::function<int()> cutoff;
  // One-line notices (a failing ClickHouse, batches dropped by retention).
  std::function<void(const std::string&)> say;
  // Run before the first insert until it succeeds (making the table), and
  // then every `housekeeping_every` between inserts (dropping old days); a
  // failure of either is said and tried again later.
  std::function<Status()> prepare;
  std::function<Status()> housekeeping;
  std::chrono::milliseconds housekeeping_every{std::chrono::hours(1)};
  std::chrono::milliseconds first_backoff{500};
  std::chrono::milliseconds max_backoff{30000};
};

class Client;

// One pass of the protocol above over `batches` (all of one day, in
// order): stored, checked, repaired as needed. On success they are in
// ClickHouse once each and removed from the spool. `attempt` numbers the
// insert's query id.
Status SendBatches(const Endpoint& ep, Spool& spool, std::vector<SpoolBatch> batches,
                   uint64_t attempt);

class Sender {
 public:
  Sender(Endpoint ep, Spool& spool, SenderOptions opts);
  ~Sender();  // Stop()
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void Start();
  void Stop();
  // Wakes the thread: a batch is ready.
  void Notify();
  // Waits until the spool has no ready batch (true) or `wait` passed (false).
  bool Drain(std::chrono::milliseconds wait);

  int64_t SentRows() const { return sent_rows_.load(); }
  int64_t ExpiredRows() const { return expired_rows_.load(); }
  // The last failure, "" after a success.
  std::string LastError() const;

 private:
  void loop();
  // One insert's worth: true when something was done, false to wait.
  bool step();
  void fail(const Error& e);  // records and (the first time) says a failure

  const Endpoint ep_;
  Spool& spool_;
  const SenderOptions opts_;
  uint64_t attempt_ = 0;                                       // sender thread
  bool prepared_ = false;                                      // sender thread: `prepare` succeeded
  std::chrono::steady_clock::time_point next_housekeeping_{};  // sender thread

  mutable std::mutex mu_;
  std::condition_variable wake_;  // work arrived or stop
  std::condition_variable idle_;  // the spool ran empty
  bool stop_ = false;
  bool notified_ = false;
  std::string last_error_;
  std::thread thread_;
  std::atomic<int64_t> sent_rows_{0}, expired_rows_{0};
};

}  // namespace kestrovan::chstore
