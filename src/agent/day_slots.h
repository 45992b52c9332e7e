// DaySlots: the two days one site holds open, and when a day changes hands.
//
// Midnight: a site holds two aggregators, the current day's and, for a
// while, the previous day's. When the first line of a new day arrives, the
// current aggregator becomes the previous one, with its unique sets and
// unflushed changes, and a new one takes the new day. Late lines of the old
// day (several nginx workers, log buffers, files followed side by side) are
// fed to it. It is closed (its final snapshot cut) at the first cut after
// its grace period (SlotOptions::grace of wall time, or grace_lines lines fed
// to the new day, whichever comes first: a replay reads a day's worth of
// lines in seconds), when its slot is needed for another date, or when the
// owner asks (the memory ceiling, Close).
//
// Day totals continue across processes and day changes: an aggregator that
// enters a date neither slot holds (a line later than the grace period, an
// older day, a second log of a day already left) continues that date's
// totals: the latest cut's, else the stored ones (Route asks for them). Its
// unique sets start afresh, so unique counts of such a day may come out low.
//
// The slots never touch the store, the clock or a lock: the owner passes the
// time in, loads stored totals and stores cuts when Route or Cut say so. That
// keeps the whole machine testable on one thread.
//
// Threads: not thread-safe. The agent holds the site's lock around every
// call and lets go of it only between calls (to load totals or to store the
// previous day); `layout` tells it whether the slots changed meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "agg/aggregator.h"
#include "agg/snapshot.h"
#include "agg/tables.h"
#include "filter/rules.h"
#include "spider/matcher.h"

namespace kestrovan::agent {

struct SlotOptions {
  // How long the previous day stays open for late lines after the first
  // line of a new day.
  std::chrono::steady_clock::duration grace = std::chrono::minutes(5);
  // It is closed sooner when this many lines have been fed to the new day.
  int64_t grace_lines = 100000;
};

// What Route says a record of a date needs before it can be fed.
struct DayStep {
  enum class Kind {
    kFeed,        // feed the record to `ag`
    kLoadTotals,  // load the date's stored totals, then Seed them with `layout`
    // Both slots hold other dates: cut and store a snapshot that closes the
    // previous day (Cut with close_previous), then Route again.
    kClosePrevious,
    // The previous slot took the day held so far and the current one is
    // empty (`new_day`), or an older day was opened in the previous slot;
    // the owner may close the previous day at once (memory ceiling), then
    // Routes again.
    kOpened,
  };
  Kind kind = Kind::kFeed;
  agg::Aggregator* ag = nullptr;  // kFeed
  uint64_t layout = 0;            // kLoadTotals
  bool new_day = false;           // kOpened
};

// One cut of both slots: what was fed since the previous cut.
struct DayCut {
  agg::Snapshot prev_snap;       // the previous day's; date 0 when it had no changes or is not open
  agg::Snapshot snap;            // the current day's; date 0 when never fed
  bool closed_previous = false;  // the previous day was closed by this cut
};

class DaySlots {
 public:
  using Clock = std::chrono::steady_clock;

  // Aggregators are made from `cfg`, sharing `rules` and `matcher`, which
  // must outlive the slots.
  DaySlots(agg::Config cfg, const filter::Rules& rules, const spider::Matcher& matcher,
           SlotOptions opts);

  // The next step for a record of `date` (see DayStep). Every step but kFeed
  // changes the slots or needs the owner to; the owner repeats Route until
  // it says kFeed.
  DayStep Route(int date, Clock::time_point now);
  // The stored totals of `date` for the empty slot Route asked them for;
  // ignored when `layout` is no longer the slots' (something changed while
  // they were loaded: Route again).
  void Seed(int date, const agg::Totals& totals, uint64_t layout);
  // Resumes `date` in the current slot from stored totals when nothing has
  // been fed yet (a site made: today's stored totals).
  void SeedCurrent(int date, const agg::Totals& totals);
  // Counts a record fed to `ag` (one Route returned).
  void Fed(const agg::Aggregator* ag);

  // Cuts both slots: the previous day's changes (when it had any) and the
  // current day's, each carrying the site's running totals. Closes the
  // previous day when `close_previous`, when its grace is over at `now` or
  // when the new day has been fed grace_lines lines.
  DayCut Cut(bool close_previous, Clock::time_point now);

  // The current aggregator (the fixed site's prefetch hint).
  agg::Aggregator& Current() { return ag_; }
  bool HasPrevious() const { return prev_.has_value(); }
  // The date of the current slot, 0 when it holds none.
  int CurrentDate() const { return ag_.Date(); }
  // Adds the dates both slots hold (0 for an empty one).
  void AddDates(std::set<int>& days) const;

 private:
  agg::Aggregator make() const { return agg::Aggregator::New(cfg_, *rules_, *matcher_); }
  // The slot that may enter a new date: a fresh previous-day aggregator, or
  // a current one that holds no date or was only seeded and never fed.
  agg::Aggregator* emptySlot();

  const agg::Config cfg_;
  const filter::Rules* rules_;
  const spider::Matcher* matcher_;
  const SlotOptions opts_;

  agg::Aggregator ag_;                   // the current day
  bool ag_fed_ = false;                  // ag_ has been fed (not only seeded) since it was made
  std::optional<agg::Aggregator> prev_;  // the previous day, open for late lines
  Clock::time_point prev_until_;         // end of prev_'s grace period
  int64_t new_day_fed_ = 0;              // lines fed to ag_ since prev_ was opened
  // prev_ was closed for the lines of the new day, before its grace ended.
  bool prev_closed_early_ = false;
  int64_t fed_since_cut_ = 0;  // lines fed to ag_ since its last cut
  int64_t prev_fed_ = 0;       // lines fed to prev_ since its last cut
  // Running totals of the aggregators these slots have closed; a cut
  // carries them plus both open aggregators' own.
  agg::TotalsAcc run_base_;
  // Changes whenever an aggregator is made, moved, seeded or closed: an
  // owner that let go of its lock to load a day's totals sees whether the
  // slots it asked for them are as they were (Seed).
  uint64_t layout_ = 0;
  // The day totals of the latest cut of each date.
  std::map<int, agg::Totals> day_totals_;
};

}  // namespace kestrovan::agent
