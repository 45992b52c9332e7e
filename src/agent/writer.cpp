#include "agent/writer.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/thread.h"

namespace kestrovan::agent {
namespace {

// The store forgets final ids of provisional ids only once this many are
// kept: looking for the oldest one rows still hold takes every site's lock.
constexpr size_t kForgetIDsAfter = 1 << 15;

}  // namespace

Writer::Writer(store::Store& st, store::DetailStore* detail, WriterOptions opts, HoldFn hold)
    : st_(st), detail_(detail), opts_(std::move(opts)), hold_(std::move(hold)) {
  // The writer starts before the commands set up their signal watcher.
  thread_ = threads::StartWithSignalsBlocked([this] { loop(); });
}

Writer::~Writer() { Stop(); }

Writer::Lane& Writer::AddLane(std::string name) {
  std::lock_guard lock(mu_);
  lanes_.push_back(std::unique_ptr<Lane>(new Lane(std::move(name))));
  return *lanes_.back();
}

void Writer::Queue(Lane& lane, Batch batch) {
  if (batch.Empty()) return;
  std::lock_guard lock(mu_);
  lane.queue_.push_back(std::move(batch));
  trimLocked(lane);
}

bool Writer::HasBacklog(Lane& lane) {
  std::lock_guard lock(mu_);
  return !lane.queue_.empty();
}

bool Writer::Busy(Lane& lane) {
  std::lock_guard lock(mu_);
  return lane.busy_;
}

void Writer::WaitIdle(Lane& lane) {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&lane] { return !lane.busy_; });
}

void Writer::trimLocked(Lane& lane) {
  while (static_cast<int>(lane.queue_.size()) > opts_.max_backlog) {
    // Never silent: the requests of the dropped batch are lost for good (or,
    // when only its detail rows were left, those rows).
    const Batch& b = lane.queue_.front();
    int64_t lost = 0;
    if (!b.snap_done) {
      for (const auto& m : b.prev_snap.minutes) lost += m.request;
      for (const auto& m : b.snap.minutes) lost += m.request;
    } else {
      lost = static_cast<int64_t>(b.rows.size());
    }
    Say(opts_.say, fmt::format("刷盘积压过多，丢弃最早的未写入快照({} date={}，{} 行未能入库)",
                               lane.name_, b.snap.date, lost));
    lane.queue_.pop_front();
  }
}

Status Writer::writeBatch(Batch& b) {
  if (detail_ != nullptr && detail_->StagesWithFigures()) return writeWithFigures(b);
  Status st;
  if (!b.snap_done) {
    // Both days' snapshots in one transaction with the positions of the
    // lines they hold: either all of it is stored or none.
    const agg::Snapshot* snaps[] = {&b.prev_snap, &b.snap};
    st = st_.Write(snaps, b.positions);
    if (st) b.snap_done = true;
    // Now and then the write-ahead logs are emptied; a failure waits for the next time.
    if (st) (void)st_.CheckpointIfDue();
  }
  if (st && detail_ != nullptr && !b.rows.empty()) {
    st = st_.ResolveDetail(b.rows);
    // Rows go to their own day: late lines of the previous day mix with the
    // current day's. Each day's rows, in their order, are handed over
    // together, so that a file is opened once per batch rather than at
    // every change of day in it.
    const auto day_of = [&b](const store::DetailRow& r) { return r.date != 0 ? r.date : b.day; };
    std::stable_sort(b.rows.begin(), b.rows.end(),
                     [&](const store::DetailRow& x, const store::DetailRow& y) {
                       return day_of(x) < day_of(y);
                     });
    size_t done = 0;
    while (st && done < b.rows.size()) {
      const int day = day_of(b.rows[done]);
      size_t end = done + 1;
      while (end < b.rows.size() && day_of(b.rows[end]) == day) ++end;
      st = detail_->WriteDay(day,
                             std::span<const store::DetailRow>(b.rows).subspan(done, end - done));
      if (st) done = end;
    }
    b.rows.erase(b.rows.begin(), b.rows.begin() + static_cast<std::ptrdiff_t>(done));
  }
  if (st && b.close_day) {
    // A failed close loses nothing: the next rows of another day close it again.
    if (detail_ != nullptr) st = detail_->CloseDay();
    b.close_day = false;
  }
  return st;
}

Status Writer::writeWithFigures(Batch& b) {
  Status st;
  if (!b.snap_done || !b.rows.empty()) {
    // The rows are staged inside the snapshots' transaction: they are kept
    // exactly when the figures of their lines are.
    if (!b.rows.empty()) st = st_.ResolveDetail(b.rows);
    if (st) {
      // (Snapshots already stored are not written again with them.)
      const agg::Snapshot* snaps[] = {&b.prev_snap, &b.snap};
      const auto in_write = [&](store::Database& db) { return detail_->Stage(db, b.rows, b.day); };
      st = b.snap_done ? st_.Write({}, {}, in_write) : st_.Write(snaps, b.positions, in_write);
      detail_->Finish(st.has_value());
    }
    if (st) {
      b.snap_done = true;
      b.rows.clear();
      (void)st_.CheckpointIfDue();
    }
  }
  if (st && b.close_day) {
    st = detail_->CloseDay();
    b.close_day = false;
  }
  return st;
}

Status Writer::drain(Lane& lane) {
  for (;;) {
    // Held while the batch is off the queue (WithBatchesHeld).
    std::lock_guard batch(batch_mu_);
    Batch b;
    {
      std::lock_guard lock(mu_);
      if (lane.queue_.empty()) return {};
      b = std::move(lane.queue_.front());
      lane.queue_.pop_front();
    }
    if (Status st = writeBatch(b); !st) {
      // Keep what is not stored yet at the head of the queue, to be written
      // before this lane's next batch.
      if (!b.snap_done || !b.rows.empty()) {
        std::lock_guard lock(mu_);
        lane.queue_.push_front(std::move(b));
        trimLocked(lane);
      }
      return st;
    }
  }
}

void Writer::Ask(Lane& lane) {
  std::lock_guard lock(mu_);
  if (!stop_) (void)askLocked(lane);
}

uint64_t Writer::askLocked(Lane& lane) {
  const uint64_t request = ++lane.asked_;
  if (!lane.listed_) {
    lane.listed_ = true;
    todo_.push_back(&lane);
  }
  lane.busy_ = true;
  wake_.notify_one();
  return request;
}

Status Writer::Store(Lane& lane) {
  std::unique_lock lock(mu_);
  if (stop_) {
    // Closing: the writer has stored what it was asked for and is gone (or
    // going); this thread owns the store now.
    lock.unlock();
    return drain(lane);
  }
  const uint64_t request = askLocked(lane);
  ++lane.waiting_;
  done_.wait(lock, [&] { return lane.stored_ >= request; });
  --lane.waiting_;
  return lane.result_;
}

void Writer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !todo_.empty(); });
    if (todo_.empty()) return;  // stopped, and everything asked for is answered
    Lane& lane = *todo_.front();
    todo_.pop_front();
    lane.listed_ = false;
    // A pass that starts now answers every request made so far: it stores
    // everything queued before them.
    const uint64_t request = lane.asked_;
    active_ = true;
    lock.unlock();
    Status st = drain(lane);
    if (detail_ != nullptr) forgetResolvedIDs();
    lock.lock();
    active_ = false;
    lane.stored_ = request;
    lane.result_ = st;
    lane.busy_ = lane.listed_;
    const bool answered = lane.waiting_ > 0;
    done_.notify_all();
    if (!st && !answered) {
      // Nobody waits for this pass (a due site asked): the failure is said
      // here. The batch stays queued for the next attempt.
      lock.unlock();
      Say(opts_.say, fmt::format("刷盘失败({}): {}", lane.name_, st.error().message));
      lock.lock();
    }
  }
}

void Writer::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Writer::WaitForAll() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return todo_.empty() && !active_; });
}

void Writer::forgetResolvedIDs() {
  const size_t kept = st_.ProvisionalIDsKept();
  if (kept < std::max(kForgetIDsAfter, 2 * kept_ids_after_forget_)) return;
  // Every provisional id below the mark was made final before it was taken,
  // so no row made since holds one (its text was found final). Rows made
  // before are in the owner's hands (not cut yet) or queued: the owner's
  // first, then the queues, which only this thread empties, so a row cut
  // meanwhile is seen in one place or the other.
  store::Store::ProvisionalMark mark = st_.ResolvedMark();
  if (hold_) hold_(mark);
  {
    std::lock_guard lock(mu_);
    for (const auto& lane : lanes_)
      for (const Batch& b : lane->queue_)
        for (const store::DetailRow& r : b.rows) mark.Hold(r);
  }
  st_.ForgetResolved(mark);
  kept_ids_after_forget_ = st_.ProvisionalIDsKept();
}

void Writer::WithBatchesHeld(const std::function<void()>& fn) {
  std::lock_guard batch(batch_mu_);
  fn();
}

void Writer::AddQueuedDays(std::set<int>& days) {
  std::lock_guard lock(mu_);
  for (const auto& lane : lanes_) {
    for (const Batch& b : lane->queue_) {
      days.insert(b.day);
      for (const store::DetailRow& r : b.rows) days.insert(r.date);
    }
  }
}

}  // namespace kestrovan::agent
