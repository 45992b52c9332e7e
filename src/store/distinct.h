// The stored distinct sets of each site's day (table day_distinct) and the
// distinct counts of its hours (hour_distinct): written with every snapshot,
// read for the distinct addresses and visitors of a span of days.
//
// Writing: DistinctWriter adds a snapshot's new hashes to its day's two sets
// inside the snapshot's transaction (the Store calls it before the day row is
// upserted). A day whose set is begun while its day row already counts
// requests was partly written before the sets existed: its set is marked
// incomplete. Adding is a union, so a day written again (a later run, the same
// log replayed) keeps exact sets.
//
// Reading: SpanDistinct counts the union of the stored sets of a span of days,
// for one site or all; see DistinctFigure for what the caller learns about
// each figure. The day's stored sets are one row per kind, so a later rollup
// can fold them as they are.
//
// Threads: a DistinctWriter is used under the Store's lock; SpanDistinct on
// a connection that its caller does not share meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "agg/snapshot.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::store {

// day_distinct.kind
inline constexpr int kDistinctIP = 0;
inline constexpr int kDistinctUV = 1;

class DistinctWriter {
 public:
  // Inside the caller's open transaction on `db`, before the snapshot's day
  // row is written.
  Status Write(Database& db, const agg::Snapshot& s);
  // Drops the kept statements (before `db` is closed).
  void Reset() { *this = DistinctWriter(); }

 private:
  Status writeKind(Database& db, const agg::Snapshot& s, int kind,
                   const std::vector<uint64_t>& hashes);

  Statement select_, upsert_, had_day_, hour_;  // kept, prepared on first use
};

// How a span's distinct figure was counted.
enum class Distinct {
  kExact,   // the exact number
  kApprox,  // a HyperLogLog estimate (within 1% but for one span in thousands)
  kLower,   // a lower bound: a day of the span has no complete set
};

struct DistinctFigure {
  int64_t value = 0;
  Distinct how = Distinct::kExact;
};

struct SpanDistinctFigures {
  DistinctFigure ip, uv;
};

// Distinct page-viewing addresses and visitors of the days from..to
// (YYYYMMDD, inclusive) of site `site_id`, or of all sites when it is 0 or
// less. A day without a complete set contributes its stored day count as a
// floor (the figure is then a lower bound); a single day of one site is its
// exact day count.
Result<SpanDistinctFigures> SpanDistinct(Database& db, int64_t site_id, int from, int to);

// The same for each day of from..to on its own: date -> figures (days
// without stored figures are absent). For all sites, a day's figures count a
// visitor of several sites once.
Result<std::map<int, SpanDistinctFigures>> DailyDistinct(Database& db, int64_t site_id, int from,
                                                         int to);

// Both in one pass: the span's figures and each day's.
struct SpanAndDays {
  SpanDistinctFigures span;
  std::map<int, SpanDistinctFigures> days;
};
Result<SpanAndDays> SpanDistinctByDay(Database& db, int64_t site_id, int from, int to);

// The distinct addresses and visitors of each hour of the days from..to, for
// one site or (summed over sites) all: ((date, hour), figures). Hours of days
// written before these counts existed are missing; callers fall back to the
// minute rows.
struct HourDistinctRow {
  int date = 0, hour = 0;
  int64_t ip = 0, uv = 0;
};
Result<std::vector<HourDistinctRow>> HourDistinct(Database& db, int64_t site_id, int from, int to);

// The text of a Distinct for API replies: "exact", "approx" or "lower".
const char* DistinctKey(Distinct d);

}  // namespace kestrovan::store
