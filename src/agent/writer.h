// Writer: the one thread that stores the sites' snapshots and detail rows.
//
// Each site has a Lane: a queue of Batches (a cut of the site's day slots
// with the detail rows and file positions taken with it), oldest first, and
// the hand-off of requests to store it. Ingest threads queue batches and ask
// (Ask: do not wait; Store: wait for the answer); the writer thread takes
// the asked lanes in the order they were asked and stores each lane's queue,
// batch by batch, until it is empty or a write fails.
//
// Per batch, in order: the snapshots (both days of the site) with the file
// positions of the lines they hold, in one transaction of the main database
// (Store::Write); the detail rows, given their final dictionary ids
// (Store::ResolveDetail), handed to the DetailStore day by day; then, when
// the batch closed the previous day, DetailStore::CloseDay.
// A DetailStore that stages its rows with the figures gets them, with their
// final ids, inside that one transaction instead (detail_store.h).
//
// Failures: a batch whose write fails is not lost: what is not stored of it
// (all of it, or only its detail rows) goes back to the head of its queue
// and is written, in order, before the lane's next batch. The queue is
// bounded (WriterOptions::max_backlog): when it overflows during a long
// outage, the oldest batch is dropped with a notice. A failure nobody waits
// for is said (WriterOptions::say).
//
// Threads and locks, in the order they may be taken:
//   1. batch_mu_: held by the writer thread from taking a batch off a queue
//      until it is stored or put back; WithBatchesHeld holds it.
//   2. the owner's locks (the agent's site locks): the owner queues a batch
//      while holding its site lock, so a queue keeps the order of the cuts.
//   3. mu_: every lane (queue and hand-off fields), the work list and the
//      stop flag.
// The store's locks are innermost (store.h). The writer thread holds no
// lock of the owner's while it stores; it calls HoldFn with none of its
// own held.
//
// Ownership: the writer owns its lanes (they live as long as it does); it
// uses the Store and the DetailStore it is given, which must outlive it.
// After Stop a Store call drains the lane on the calling thread, which then
// owns the store.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/notice.h"
#include "agg/snapshot.h"
#include "base/error.h"
#include "store/detail_row.h"
#include "store/detail_store.h"
#include "store/positions.h"
#include "store/store.h"

namespace kestrovan::agent {

// A cut of one site waiting to be stored.
struct Batch {
  agg::Snapshot prev_snap;  // the previous day's; date 0 when none
  agg::Snapshot snap;
  bool snap_done = false;  // both snapshots are stored; only the rows remain
  int day = 0;             // the detail rows' day when a row's own date is 0
  std::vector<store::DetailRow> rows;
  bool close_day = false;                      // the previous day was closed: CloseDay afterwards
  std::vector<store::FilePosition> positions;  // stored with the snapshots, in one transaction

  // Nothing to store: never fed, no rows, no day to close.
  bool Empty() const { return snap_done && rows.empty() && !close_day; }
};

struct WriterOptions {
  int max_backlog = 100;  // batches kept per lane; the oldest is dropped past it
  SayFn say;              // the writer's notices (agent/notice.h); empty drops them
};

class Writer {
 public:
  // A site's queue and hand-off; made by AddLane, all fields guarded by the
  // writer's mu_.
  class Lane {
   private:
    friend class Writer;
    explicit Lane(std::string n) : name_(std::move(n)) {}
    const std::string name_;   // the site's, for notices
    std::deque<Batch> queue_;  // oldest first; the writer's batch is off it
    // The lane is on the work list (`listed_`); each request has a number
    // (`asked_`), and `stored_` is the last one a finished pass over the queue
    // answered, with that pass's status; `waiting_` threads wait for one.
    bool listed_ = false;
    bool busy_ = false;  // listed_ or being stored
    uint64_t asked_ = 0, stored_ = 0;
    Status result_;
    int waiting_ = 0;
  };

  // Called on the writer thread, with none of the writer's locks held, to
  // mark the detail rows its owner still holds outside the queues (rows not
  // cut yet) before the store forgets final ids of provisional ones.
  using HoldFn = std::function<void(store::Store::ProvisionalMark& mark)>;

  // `detail` is null when no detail rows are collected. Starts the thread,
  // born with the outside world's signals blocked.
  Writer(store::Store& st, store::DetailStore* detail, WriterOptions opts, HoldFn hold);
  // Stop().
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Lane& AddLane(std::string name);

  // Puts a batch at the end of the lane's queue (the oldest is dropped, with
  // a notice, past max_backlog). An Empty batch is not queued.
  void Queue(Lane& lane, Batch batch);
  // A batch waits in the lane's queue (not counting one being stored).
  bool HasBacklog(Lane& lane);
  // The lane is asked for or being stored.
  bool Busy(Lane& lane);
  // Waits until the lane is neither asked for nor being stored.
  void WaitIdle(Lane& lane);
  // Puts the lane on the work list without waiting.
  void Ask(Lane& lane);
  // Asks and waits for the answer: the status of a pass that started after
  // the call. After Stop, stores the lane's queue on the calling thread.
  Status Store(Lane& lane);
  // Waits until every request so far is answered (stored, or failed and kept).
  void WaitForAll();
  // Stops the thread after it has answered every request made so far.
  void Stop();

  // Runs `fn` while no batch is off a queue, and none is taken until it
  // returns: the rows a caller finds queued stay queued meanwhile.
  void WithBatchesHeld(const std::function<void()>& fn);
  // Adds the detail days of every queued batch (rows' own dates and batch
  // days; 0 included when a row has none).
  void AddQueuedDays(std::set<int>& days);

 private:
  void loop();
  // Stores the lane's queue, batch by batch, until it is empty or a write
  // fails (the batch then goes back to the head).
  Status drain(Lane& lane);
  Status writeBatch(Batch& b);
  // writeBatch for a detail store that stages its rows with the figures
  // (DetailStore::StagesWithFigures).
  Status writeWithFigures(Batch& b);
  uint64_t askLocked(Lane& lane);  // mu_ held
  void trimLocked(Lane& lane);     // mu_ held
  // Lets the store forget the final ids of provisional ids no row holds any
  // more (writer thread, between batches).
  void forgetResolvedIDs();

  store::Store& st_;
  store::DetailStore* const detail_;
  const WriterOptions opts_;
  const HoldFn hold_;

  std::mutex batch_mu_;           // see the lock order at the top
  std::mutex mu_;                 // the lanes, todo_, active_, stop_
  std::condition_variable wake_;  // the writer waits on it for work
  std::condition_variable done_;  // threads wait on it for answers
  std::deque<std::unique_ptr<Lane>> lanes_;
  std::deque<Lane*> todo_;            // lanes to store, in the order asked
  bool active_ = false;               // a pass over a lane's queue is running
  bool stop_ = false;                 // set by Stop
  size_t kept_ids_after_forget_ = 0;  // writer thread only (forgetResolvedIDs)
  std::thread thread_;
};

}  // namespace kestrovan::agent
