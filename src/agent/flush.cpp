// Agent: when a site's changes are cut and handed to the writer (a due
// line, Flush, Close, a day change, the memory ceiling), and what the
// writer and the retention sweep need to see of the sites' rows.
#include <fmt/format.h>

#include "agent/agent.h"
#include "base/calendar.h"

namespace kestrovan::agent {

using Clock = std::chrono::steady_clock;

void Agent::siteDue(Site& s) {
  // Its previous cut is still being stored: wait for it, so that this one
  // is made at this line whatever the writer's speed.
  if (cfg_.wait_for_writer) writer_->WaitIdle(s.lane);
  bool wake = false;
  {
    std::lock_guard lock(s.mu);
    // The next attempt comes FlushEvery lines or FlushInterval from now,
    // whatever this one does: a store that fails (after waiting its busy
    // timeout) is not tried again at every line.
    s.pending = 0;
    s.last_flush = Clock::now();
    if (!writer_->HasBacklog(s.lane)) {
      cutLocked(s, false);
      wake = writer_->HasBacklog(s.lane);
    } else {
      // An earlier cut waits. While the writer is at it, the changes wait in
      // the aggregators for a later cut; when it waits because its write
      // failed, it is tried again now.
      wake = !writer_->Busy(s.lane);
    }
  }
  if (wake) writer_->Ask(s.lane);
}

Status Agent::flushSite(Site& s, bool close_prev) {
  Status st;
  if (writer_->HasBacklog(s.lane)) {
    // Earlier cuts could not be stored yet (the store failed, or the writer
    // is at them right now). Those first; until they are stored, the newer
    // changes wait in the aggregators instead of piling up as more cuts in
    // the queue. Closing the previous day cannot wait: its slot is needed
    // now, so it takes its cut even when they still fail; but it tries them
    // first, or a queue that filled while the writer was at a failing write
    // would lose its oldest cut to this one.
    st = writer_->Store(s.lane);
  }
  if (close_prev || (st && !writer_->HasBacklog(s.lane))) {
    cut(s, close_prev);
    // Also when nothing was queued but the writer is at this site: the batch
    // it holds is part of what this flush must see stored.
    if (writer_->HasBacklog(s.lane) || writer_->Busy(s.lane)) st = writer_->Store(s.lane);
  }
  std::lock_guard lock(s.mu);
  s.pending = 0;
  s.last_flush = Clock::now();
  return st;
}

void Agent::cut(Site& s, bool close_prev) {
  std::lock_guard lock(s.mu);
  cutLocked(s, close_prev);
}

void Agent::cutLocked(Site& s, bool close_prev) {
  DayCut c = s.days.Cut(close_prev, Clock::now());
  Batch b;
  b.prev_snap = std::move(c.prev_snap);
  b.snap = std::move(c.snap);
  b.snap_done = b.snap.date == 0 && b.prev_snap.date == 0;  // never fed: nothing to store
  const int current = s.days.CurrentDate();
  b.day = current != 0 ? current : cal::Today();
  b.rows = std::move(s.detail_buf);
  s.detail_buf.clear();
  b.close_day = c.closed_previous;
  if (!b.snap_done) b.positions = positions_.Rows(s.site_id, s.fed);
  s.pending = 0;
  s.last_flush = Clock::now();
  // Queued while the site lock is held, so the queue keeps the order in
  // which cuts were made.
  writer_->Queue(s.lane, std::move(b));
}

Status Agent::flushAll(bool close_prev) {
  Status first;
  // The order sites came in: the same for the same input.
  for (Site* s : sites_->All()) {
    Status st = flushSite(*s, close_prev);
    if (!st && first) first = std::move(st);
  }
  return first;
}

Status Agent::Flush() { return flushAll(false); }

Status Agent::Close() {
  Status first = flushAll(true);
  writer_->Stop();
  Status st = detail_ ? detail_->Close() : st_->CloseDetail();
  if (!st && first) first = std::move(st);
  st = st_->Close();
  if (!st && first) first = std::move(st);
  return first;
}

void Agent::holdBufferedRows(store::Store::ProvisionalMark& mark) {
  for (Site* s : sites_->All()) {
    std::lock_guard lock(s->mu);
    for (const store::DetailRow& r : s->detail_buf) mark.Hold(r);
  }
}

void Agent::checkMemory() {
  if (!memory_.Over()) return;
  // Over the ceiling: store what is pending, close the previous days kept
  // open for late lines (a late line after that enters its day again),
  // forget the dictionary caches (they refill from the database on demand)
  // and hand freed memory back.
  if (auto st = flushAll(true); !st)
    Say(cfg_.say, fmt::format("刷盘失败({}): {}", "*", st.error().message));
  st_->DropCaches();
  MemoryCeiling::GiveBack();
}

void Agent::WithDetailDaysInUse(const std::function<void(const std::set<int>& days)>& fn) {
  // With the writer held no batch is between a queue and the store, and none
  // is taken until fn has run: the days below are all the writer may touch
  // (a site made meanwhile has nothing stored until then either). The sites'
  // own rows first, then the queues: a row cut meanwhile is seen in one or
  // the other.
  writer_->WithBatchesHeld([&] {
    std::set<int> days;
    for (Site* s : sites_->All()) {
      std::lock_guard lock(s->mu);
      s->days.AddDates(days);
      for (const store::DetailRow& r : s->detail_buf) days.insert(r.date);
    }
    writer_->AddQueuedDays(days);
    days.erase(0);
    st_->WithDetailLock([&](int open_date) {
      if (open_date != 0) days.insert(open_date);
      fn(days);
    });
  });
}

}  // namespace kestrovan::agent
