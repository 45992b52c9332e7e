#include "agent/day_slots.h"

#include <utility>

namespace kestrovan::agent {

DaySlots::DaySlots(agg::Config cfg, const filter::Rules& rules, const spider::Matcher& matcher,
                   SlotOptions opts)
    : cfg_(std::move(cfg)),
      rules_(&rules),
      matcher_(&matcher),
      opts_(opts),
      ag_(agg::Aggregator::New(cfg_, rules, matcher)) {}

agg::Aggregator* DaySlots::emptySlot() {
  if (prev_ && prev_->Date() == 0) return &*prev_;
  if (ag_.Date() == 0 || !ag_fed_) return &ag_;
  return nullptr;
}

DayStep DaySlots::Route(int date, Clock::time_point now) {
  for (;;) {
    if (ag_.Date() == date) return {.kind = DayStep::Kind::kFeed, .ag = &ag_};
    if (prev_ && prev_->Date() == date) return {.kind = DayStep::Kind::kFeed, .ag = &*prev_};

    // An empty slot enters the date and continues its totals so far: the
    // latest cut of the date (newer than the stored ones while its snapshot
    // waits to be written), else the stored ones, which the owner loads.
    if (agg::Aggregator* empty = emptySlot()) {
      if (empty == &ag_ && ag_.Date() != 0) {
        ag_ = make();  // drop the unused seed
        empty = &ag_;
      }
      auto it = day_totals_.find(date);
      if (it == day_totals_.end()) return {.kind = DayStep::Kind::kLoadTotals, .layout = layout_};
      empty->SeedDay(date, it->second);
      ++layout_;
      continue;
    }

    // Both slots hold other dates: the previous day's is closed first (its
    // final snapshot stored, waiting for another thread's write of this
    // site, so that snapshots are not queued faster than they are stored
    // when lines of three days alternate). A previous day closed early for
    // the lines of the new day (a replay) takes that snapshot here all the
    // same: snapshots are then cut where they would be had it stayed open,
    // and a log without late lines stores the same figures either way.
    const bool cut_anyway = prev_closed_early_ && date > ag_.Date();
    prev_closed_early_ = false;
    if (prev_ || cut_anyway) return {.kind = DayStep::Kind::kClosePrevious};

    const bool new_day = date > ag_.Date();
    if (new_day) {
      // A new day: the current one stays open, as the previous day, with its
      // unique sets and unflushed changes, for the lines still to come.
      prev_ = std::move(ag_);
      prev_fed_ = fed_since_cut_;
      ag_ = make();
      ag_fed_ = false;
      fed_since_cut_ = 0;
    } else {
      // An older day than the one held: entered again in the previous-day
      // slot, so the current day keeps its unique sets.
      prev_ = make();
      prev_fed_ = 0;
    }
    prev_until_ = now + opts_.grace;
    new_day_fed_ = 0;
    ++layout_;
    return {.kind = DayStep::Kind::kOpened, .new_day = new_day};
  }
}

void DaySlots::Seed(int date, const agg::Totals& totals, uint64_t layout) {
  if (layout != layout_) return;
  agg::Aggregator* empty = emptySlot();
  if (empty == nullptr) return;
  empty->SeedDay(date, totals);
  ++layout_;
}

void DaySlots::SeedCurrent(int date, const agg::Totals& totals) {
  if (ag_fed_) return;
  ag_.SeedDay(date, totals);
  ++layout_;
}

void DaySlots::Fed(const agg::Aggregator* ag) {
  if (ag == &ag_) {
    ++fed_since_cut_;
    ag_fed_ = true;
    if (prev_) ++new_day_fed_;
  } else {
    ++prev_fed_;
  }
}

DayCut DaySlots::Cut(bool close_previous, Clock::time_point now) {
  // The running totals of everything these slots have fed, whichever
  // aggregator took it: each aggregator counts only its own.
  agg::TotalsAcc run = run_base_;
  run.Merge(agg::TotalsAcc::From(ag_.RunTotals()), 1);
  const agg::TotalsAcc prev_run =
      prev_ ? agg::TotalsAcc::From(prev_->RunTotals()) : agg::TotalsAcc{};
  run.Merge(prev_run, 1);
  const agg::Totals run_totals = run.Export();

  DayCut cut;
  const bool grace_over = now >= prev_until_;
  const bool close = prev_ && (close_previous || grace_over || new_day_fed_ >= opts_.grace_lines);
  if (close) prev_closed_early_ = !close_previous && !grace_over;
  // Only with changes: a day's snapshots carry its totals as absolutes, and
  // one with nothing new would bring back those of a snapshot the writer's
  // backlog dropped.
  if (prev_ && prev_fed_ > 0) {
    cut.prev_snap = prev_->Flush();
    cut.prev_snap.run_totals = run_totals;
    if (cut.prev_snap.date != 0) day_totals_[cut.prev_snap.date] = cut.prev_snap.day_totals;
    prev_fed_ = 0;
  }
  if (close) {
    // Final: its changes are in this or an earlier cut, its totals in
    // day_totals_ (for a later line that enters the day again) and its
    // running totals move to the slots' own.
    run_base_.Merge(prev_run, 1);
    prev_.reset();
    ++layout_;
  }
  cut.snap = ag_.Flush();
  cut.snap.run_totals = run_totals;
  fed_since_cut_ = 0;
  if (cut.snap.date != 0) day_totals_[cut.snap.date] = cut.snap.day_totals;
  cut.closed_previous = close;
  return cut;
}

void DaySlots::AddDates(std::set<int>& days) const {
  days.insert(ag_.Date());
  if (prev_) days.insert(prev_->Date());
}

}  // namespace kestrovan::agent
