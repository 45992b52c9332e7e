// The day slots on one thread: which aggregator takes a record of a date,
// when the previous day closes, and which totals a day entered again
// continues. The clock is the test's: times are passed in.
#include "agent/day_slots.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agg/fixture.h"

namespace kestrovan::agent {
namespace {

using agg::testing::kDay0;
using agg::testing::kT0;
using agg::testing::Req;
using Kind = DayStep::Kind;
using std::chrono::minutes;

constexpr int64_t kDaySecs = 86400;
constexpr int kDay1 = 20240311;
constexpr int kDay2 = 20240312;
constexpr int kDayBefore = 20240309;

class DaySlotsTest : public agg::testing::AggTest {
 protected:
  DaySlots make(SlotOptions opts = {.grace = minutes(5), .grace_lines = 1000}) {
    agg::Config c;
    c.site_id = 7;
    return DaySlots(c, rules_, matcher_, opts);
  }

  // Routes a request at `t` through every step the slots ask for (stored
  // totals come from `stored`, closing the previous day is a cut), feeds it
  // and returns the date of the aggregator that took it.
  int feed(DaySlots& d, int64_t t, DaySlots::Clock::time_point now,
           const agg::Totals& stored = {}) {
    Req q;
    q.t = t;
    const model::AccessRecord r = q.Record();
    const int date = d.Current().DateOf(r);
    for (int guard = 0; guard < 10; ++guard) {
      const DayStep step = d.Route(date, now);
      switch (step.kind) {
        case Kind::kFeed: {
          const agg::Classified c = step.ag->Classify(r);
          step.ag->FeedClassified(r, c);
          d.Fed(step.ag);
          return step.ag->Date();
        }
        case Kind::kLoadTotals:
          ++loads_;
          d.Seed(date, stored, step.layout);
          break;
        case Kind::kClosePrevious:
          ++closes_;
          cuts_.push_back(d.Cut(true, now));
          break;
        case Kind::kOpened:
          break;
      }
    }
    ADD_FAILURE() << "Route never said kFeed";
    return 0;
  }

  const DaySlots::Clock::time_point t0_ = DaySlots::Clock::time_point() + std::chrono::hours(1);
  int loads_ = 0, closes_ = 0;
  std::vector<DayCut> cuts_;
};

TEST_F(DaySlotsTest, ANewDayKeepsThePreviousOpenForLateLines) {
  DaySlots d = make();
  EXPECT_EQ(feed(d, kT0, t0_), kDay0);
  EXPECT_EQ(loads_, 1);  // the first date of a fresh slot asks for its stored totals
  EXPECT_FALSE(d.HasPrevious());
  EXPECT_EQ(feed(d, kT0 + kDaySecs, t0_), kDay1);
  EXPECT_TRUE(d.HasPrevious());
  EXPECT_EQ(d.CurrentDate(), kDay1);
  EXPECT_EQ(feed(d, kT0 + 1, t0_), kDay0);  // a late line joins the previous day
  EXPECT_EQ(closes_, 0);

  // Within the grace period both days are cut, the previous one stays open.
  DayCut c = d.Cut(false, t0_ + minutes(4));
  EXPECT_EQ(c.prev_snap.date, kDay0);
  EXPECT_EQ(c.prev_snap.day_totals.request, 2);
  EXPECT_EQ(c.snap.date, kDay1);
  EXPECT_EQ(c.snap.day_totals.request, 1);
  EXPECT_FALSE(c.closed_previous);
  EXPECT_EQ(c.snap.run_totals.request, 3);

  // A cut with no late line since carries no previous-day snapshot; past
  // the grace period it closes the previous day.
  EXPECT_EQ(feed(d, kT0 + kDaySecs + 1, t0_), kDay1);
  c = d.Cut(false, t0_ + minutes(5));
  EXPECT_EQ(c.prev_snap.date, 0);
  EXPECT_TRUE(c.closed_previous);
  EXPECT_FALSE(d.HasPrevious());
  EXPECT_EQ(c.snap.run_totals.request, 4);  // the closed day's requests stay in the running totals
}

TEST_F(DaySlotsTest, ThePreviousDayClosesAfterGraceLinesOfTheNewDay) {
  DaySlots d = make({.grace = minutes(5), .grace_lines = 3});
  feed(d, kT0, t0_);
  for (int i = 0; i < 2; ++i) feed(d, kT0 + kDaySecs + i, t0_);
  EXPECT_FALSE(d.Cut(false, t0_).closed_previous);
  feed(d, kT0 + kDaySecs + 2, t0_);
  EXPECT_TRUE(d.Cut(false, t0_).closed_previous);

  // Closed early for the new day's lines: the next new day still cuts where
  // it would have, had the previous day stayed open.
  EXPECT_EQ(feed(d, kT0 + 2 * kDaySecs, t0_), kDay2);
  EXPECT_EQ(closes_, 1);
}

TEST_F(DaySlotsTest, AThirdDateClosesThePreviousFirst) {
  DaySlots d = make();
  feed(d, kT0, t0_);
  feed(d, kT0 + kDaySecs, t0_);
  EXPECT_EQ(feed(d, kT0 + 2 * kDaySecs, t0_), kDay2);
  ASSERT_EQ(closes_, 1);
  EXPECT_TRUE(cuts_[0].closed_previous);
  EXPECT_EQ(cuts_[0].prev_snap.date, kDay0);
  EXPECT_EQ(cuts_[0].snap.date, kDay1);
  EXPECT_EQ(d.CurrentDate(), kDay2);
  std::set<int> days;
  d.AddDates(days);
  EXPECT_EQ(days, (std::set<int>{kDay1, kDay2}));
}

TEST_F(DaySlotsTest, ADayEnteredAgainContinuesItsTotals) {
  DaySlots d = make();
  // An older day while the current one holds its own: the previous slot
  // takes it and continues its stored totals.
  feed(d, kT0, t0_);
  agg::Totals stored;
  stored.request = 40;
  EXPECT_EQ(feed(d, kT0 - kDaySecs, t0_, stored), kDayBefore);
  EXPECT_EQ(loads_, 2);
  DayCut c = d.Cut(true, t0_);
  EXPECT_EQ(c.prev_snap.date, kDayBefore);
  EXPECT_EQ(c.prev_snap.day_totals.request, 41);
  EXPECT_EQ(c.prev_snap.run_totals.request, 2);  // seeded requests are not this run's

  // Entered once more: the latest cut's totals, not the stored ones again.
  EXPECT_EQ(feed(d, kT0 - kDaySecs + 5, t0_, stored), kDayBefore);
  EXPECT_EQ(loads_, 2);
  EXPECT_EQ(d.Cut(true, t0_).prev_snap.day_totals.request, 42);
}

TEST_F(DaySlotsTest, AStaleSeedIsIgnored) {
  DaySlots d = make();
  const DayStep step = d.Route(kDay0, t0_);
  ASSERT_EQ(step.kind, Kind::kLoadTotals);
  // Meanwhile (the site lock let go) another thread entered the day.
  agg::Totals other;
  other.request = 5;
  d.Seed(kDay0, other, step.layout);
  agg::Totals stale;
  stale.request = 99;
  d.Seed(kDay0, stale, step.layout);
  feed(d, kT0, t0_);
  EXPECT_EQ(d.Cut(false, t0_).snap.day_totals.request, 6);
}

TEST_F(DaySlotsTest, ASeedNeverFedGivesWayToTheFirstDate) {
  DaySlots d = make();
  agg::Totals today;
  today.request = 10;
  d.SeedCurrent(kDay1, today);  // a site made: today's stored totals
  // The first line is of another day (an old log): the unused seed goes.
  EXPECT_EQ(feed(d, kT0, t0_), kDay0);
  EXPECT_FALSE(d.HasPrevious());
  const DayCut c = d.Cut(false, t0_);
  EXPECT_EQ(c.snap.date, kDay0);
  EXPECT_EQ(c.snap.day_totals.request, 1);
}

}  // namespace
}  // namespace kestrovan::agent
