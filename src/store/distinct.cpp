#include "store/distinct.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agg/distinct_sketch.h"

namespace kestrovan::store {
namespace {

constexpr std::string_view kSelectSQL =
    "SELECT complete, sketch FROM day_distinct WHERE date=? AND site_id=? AND kind=?";
constexpr std::string_view kUpsertSQL =
    "INSERT INTO day_distinct(date, site_id, kind, complete, sketch) VALUES(?,?,?,?,?)"
    " ON CONFLICT(date, site_id, kind) DO UPDATE SET"
    " complete = excluded.complete, sketch = excluded.sketch";
// Requests stored for the day before its sets were begun.
constexpr std::string_view kHadDaySQL =
    "SELECT request > 0 FROM metric_day WHERE date=? AND site_id=?";
constexpr std::string_view kHourSQL =
    "INSERT INTO hour_distinct(date, site_id, hour, ip, uv) VALUES(?,?,?,?,?)"
    " ON CONFLICT(date, site_id, hour) DO UPDATE SET"
    " ip = MAX(ip, excluded.ip), uv = MAX(uv, excluded.uv)";

Result<Statement*> keep(Database& db, Statement& slot, std::string_view sql) {
  if (!slot.valid()) {
    KV_ASSIGN(st, db.PrepareKept(sql));
    slot = std::move(st);
  }
  slot.Reset();
  return &slot;
}

// The bytes of a BLOB column of the current row; valid until the statement
// steps again or resets.
std::string_view blobAt(const Statement& st, int col) {
  const void* p = sqlite3_column_blob(st.handle(), col);
  const int n = sqlite3_column_bytes(st.handle(), col);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

}  // namespace

const char* DistinctKey(Distinct d) {
  switch (d) {
    case Distinct::kExact:
      return "exact";
    case Distinct::kApprox:
      return "approx";
    case Distinct::kLower:
      break;
  }
  return "lower";
}

Status DistinctWriter::Write(Database& db, const agg::Snapshot& s) {
  KV_TRY(writeKind(db, s, kDistinctIP, s.new_ips));
  KV_TRY(writeKind(db, s, kDistinctUV, s.new_uvs));
  if (s.hours.empty()) return {};
  KV_ASSIGN(hour, keep(db, hour_, kHourSQL));
  for (const agg::HourDistinct& h : s.hours) {
    KV_TRY(hour->Exec(s.date, s.site_id, h.hour, h.ips, h.uvs));
  }
  return {};
}

Status DistinctWriter::writeKind(Database& db, const agg::Snapshot& s, int kind,
                                 const std::vector<uint64_t>& hashes) {
  KV_ASSIGN(sel, keep(db, select_, kSelectSQL));
  KV_TRY(sel->Bind(s.date, s.site_id, kind));
  KV_ASSIGN(found, sel->Step());
  agg::DistinctSketch sketch;
  bool complete = true;
  if (found) {
    if (hashes.empty()) {
      sel->Reset();
      return {};
    }
    complete = sel->Int(0) != 0;
    auto stored = agg::DistinctSketch::Decode(blobAt(*sel, 1));
    sel->Reset();
    // A damaged set cannot be mended: it is begun anew, and the day is
    // marked as not fully counted.
    if (stored) {
      sketch = std::move(*stored);
    } else {
      complete = false;
    }
  } else {
    sel->Reset();
    // The day's set rows exist from its first snapshot on (empty when it
    // had no page views yet), so a day row that already counts requests
    // was written before the sets existed.
    KV_ASSIGN(had, keep(db, had_day_, kHadDaySQL));
    KV_TRY(had->Bind(s.date, s.site_id));
    KV_ASSIGN(row, had->Step());
    complete = !(row && had->Int(0) != 0);
    had->Reset();
  }
  sketch.Add(hashes);
  const std::string blob = sketch.Encode();
  KV_ASSIGN(up, keep(db, upsert_, kUpsertSQL));
  return up->Exec(s.date, s.site_id, kind, complete, Blob{blob});
}

namespace {

// The stored sets and day counts of some days, folded into one union: the
// whole span, or one date of it.
struct Bucket {
  // The stored day counts, per (date, site): the floor of days without a
  // complete set, and the exact figure of a single day.
  struct Day {
    int64_t n[2] = {0, 0};
    bool has_set[2] = {false, false};
  };
  std::map<std::pair<int, int64_t>, Day> days;
  agg::DistinctUnion unions[2];
};

// One pass over the span's day rows and sets: the span's bucket, and with
// `by_day` each date's too (a set read once serves both).
// The exact lists read live in `lists` (a deque: its elements never move),
// which must outlive the buckets' counts.
Status collect(Database& db, int64_t site_id, int from, int to, bool by_day, Bucket& span,
               std::map<int, Bucket>& days, std::deque<std::vector<uint64_t>>& lists) {
  if (from > to) std::swap(from, to);
  const bool one_site = site_id > 0;
  std::string cond = " WHERE date>=? AND date<=?";
  if (one_site) cond += " AND site_id=?";
  const auto bind = [&](Statement& st) {
    return one_site ? st.Bind(from, to, site_id) : st.Bind(from, to);
  };
  {
    KV_ASSIGN(st, db.Prepare("SELECT date, site_id, unique_ip, unique_uv FROM metric_day" + cond +
                             " AND request > 0"));
    KV_TRY(bind(st));
    for (;;) {
      KV_ASSIGN(row, st.Step());
      if (!row) break;
      const int date = static_cast<int>(st.Int(0));
      for (Bucket* b : {&span, by_day ? &days[date] : nullptr}) {
        if (b == nullptr) continue;
        Bucket::Day& d = b->days[{date, st.Int(1)}];
        d.n[kDistinctIP] = st.Int(2);
        d.n[kDistinctUV] = st.Int(3);
      }
    }
  }
  KV_ASSIGN(st,
            db.Prepare("SELECT date, site_id, kind, complete, sketch FROM day_distinct" + cond));
  KV_TRY(bind(st));
  for (;;) {
    KV_ASSIGN(row, st.Step());
    if (!row) break;
    const int64_t kind = st.Int(2);
    if (kind != kDistinctIP && kind != kDistinctUV) continue;
    const int date = static_cast<int>(st.Int(0));
    const std::string_view blob = blobAt(st, 4);
    Bucket* day = by_day ? &days[date] : nullptr;
    // An exact list is read once and merged where it belongs; a
    // HyperLogLog is decoded. A damaged set counts as missing: the day's
    // stored count is then the floor.
    std::vector<uint64_t> list;
    if (agg::DistinctUnion::ReadList(blob, list)) {
      lists.push_back(std::move(list));
      span.unions[kind].AddSorted(lists.back());
      if (day != nullptr) day->unions[kind].AddSorted(lists.back());
    } else {
      auto sketch = agg::DistinctSketch::Decode(blob);
      if (!sketch) continue;
      span.unions[kind].Add(*sketch);
      if (day != nullptr) day->unions[kind].Add(*sketch);
    }
    if (st.Int(3) != 0) {
      span.days[{date, st.Int(1)}].has_set[kind] = true;
      if (day != nullptr) day->days[{date, st.Int(1)}].has_set[kind] = true;
    }
  }
  return {};
}

SpanDistinctFigures figuresOf(const Bucket& b) {
  SpanDistinctFigures out;
  DistinctFigure* figs[2] = {&out.ip, &out.uv};
  for (int kind = 0; kind < 2; ++kind) {
    DistinctFigure& f = *figs[kind];
    f.value = b.unions[kind].Count();
    f.how = b.unions[kind].Exact() ? Distinct::kExact : Distinct::kApprox;
    int64_t floor = 0;
    bool lower = false;
    for (const auto& [key, d] : b.days) {
      if (!d.has_set[kind]) {
        lower = true;
        floor = std::max(floor, d.n[kind]);
      }
    }
    if (b.days.size() == 1 && (lower || f.how != Distinct::kExact)) {
      // One day of one site: its stored day count is exact.
      f.value = b.days.begin()->second.n[kind];
      f.how = Distinct::kExact;
    } else if (lower) {
      f.value = std::max(f.value, floor);
      f.how = Distinct::kLower;
    }
  }
  return out;
}

}  // namespace

namespace {

// Figures of spans already counted, for the pages that ask for the same span
// again and again (every reload of the overview): a span's figures change only
// when one of its days is written, and every write of a day raises its
// stored request count and its update time, so those (with the number of day
// rows) tell a figure still valid from one to count again. Keyed by database
// file, site, span and whether days are wanted; a full cache is emptied.
struct SpanKey {
  std::string file;
  int64_t site_id;
  int from, to;
  bool by_day;
  auto operator<=>(const SpanKey&) const = default;
};
struct SpanEntry {
  std::array<int64_t, 3> token;  // day rows, their requests, the latest update
  SpanAndDays figures;
};
constexpr size_t kSpanCacheEntries = 256;
std::mutex span_cache_mu;                 // guards span_cache
std::map<SpanKey, SpanEntry> span_cache;  // guarded by span_cache_mu

Result<std::array<int64_t, 3>> spanToken(Database& db, int64_t site_id, int from, int to) {
  std::string sql =
      "SELECT COUNT(*), COALESCE(SUM(request),0), COALESCE(MAX(updated_at),0) FROM metric_day"
      " WHERE date>=? AND date<=?";
  if (site_id > 0) sql += " AND site_id=?";
  KV_ASSIGN(st, db.Prepare(sql));
  if (site_id > 0) {
    KV_TRY(st.Bind(from, to, site_id));
  } else {
    KV_TRY(st.Bind(from, to));
  }
  KV_ASSIGN(row, st.Step());
  if (!row) return std::array<int64_t, 3>{0, 0, 0};
  return std::array<int64_t, 3>{st.Int(0), st.Int(1), st.Int(2)};
}

Result<SpanAndDays> countSpan(Database& db, int64_t site_id, int from, int to, bool by_day) {
  if (from > to) std::swap(from, to);
  const char* file = sqlite3_db_filename(db.handle(), "main");
  SpanKey key{file != nullptr ? file : "", site_id > 0 ? site_id : 0, from, to, by_day};
  KV_ASSIGN(token, spanToken(db, key.site_id, from, to));
  if (!key.file.empty()) {
    std::lock_guard lock(span_cache_mu);
    if (auto it = span_cache.find(key); it != span_cache.end() && it->second.token == token)
      return it->second.figures;
  }
  std::deque<std::vector<uint64_t>> lists;
  Bucket span;
  std::map<int, Bucket> days;
  KV_TRY(collect(db, site_id, from, to, by_day, span, days, lists));
  SpanAndDays out;
  out.span = figuresOf(span);
  for (const auto& [date, b] : days) out.days.emplace(date, figuresOf(b));
  if (!key.file.empty()) {
    std::lock_guard lock(span_cache_mu);
    if (span_cache.size() >= kSpanCacheEntries) span_cache.clear();
    span_cache[key] = SpanEntry{token, out};
  }
  return out;
}

}  // namespace

Result<SpanDistinctFigures> SpanDistinct(Database& db, int64_t site_id, int from, int to) {
  KV_ASSIGN(both, countSpan(db, site_id, from, to, false));
  return both.span;
}

Result<SpanAndDays> SpanDistinctByDay(Database& db, int64_t site_id, int from, int to) {
  return countSpan(db, site_id, from, to, true);
}

Result<std::map<int, SpanDistinctFigures>> DailyDistinct(Database& db, int64_t site_id, int from,
                                                         int to) {
  KV_ASSIGN(both, SpanDistinctByDay(db, site_id, from, to));
  return std::move(both.days);
}

Result<std::vector<HourDistinctRow>> HourDistinct(Database& db, int64_t site_id, int from, int to) {
  if (from > to) std::swap(from, to);
  std::string sql =
      "SELECT date, hour, SUM(ip), SUM(uv) FROM hour_distinct WHERE date>=? AND date<=?";
  if (site_id > 0) sql += " AND site_id=?";
  sql += " GROUP BY date, hour ORDER BY date, hour";
  KV_ASSIGN(st, db.Prepare(sql));
  if (site_id > 0) {
    KV_TRY(st.Bind(from, to, site_id));
  } else {
    KV_TRY(st.Bind(from, to));
  }
  std::vector<HourDistinctRow> rows;
  for (;;) {
    KV_ASSIGN(row, st.Step());
    if (!row) break;
    rows.push_back(HourDistinctRow{static_cast<int>(st.Int(0)), static_cast<int>(st.Int(1)),
                                   st.Int(2), st.Int(3)});
  }
  return rows;
}

}  // namespace kestrovan::store
