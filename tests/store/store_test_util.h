// Shared helpers of the store tests: opening a store in a temporary
// directory, reading single values and whole tables back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/temp_dir.h"

namespace kestrovan::store::testutil {

// A failed open is recorded as a non-fatal test failure carrying the error's message, and nullptr
// is returned. The caller's ASSERT_TRUE on the result is what stops the test.
inline std::unique_ptr<Store> MustOpen(const std::string& path, const StoreOptions& opts = {}) {
  auto st = Store::Open(path, opts);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
  return st ? std::move(*st) : nullptr;
}

// Same pattern as MustOpen, for a bare Database connection. On failure a default-constructed
// Database is returned and the test carries on with it.
inline Database MustOpenDB(const std::string& path) {
  auto db = Database::Open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  return db ? std::move(*db) : Database();
}

// The integer (or REAL, as double) result of a one-value query.
inline Value Query(Database& db, const std::string& sql) {
  // A failed query records a test failure naming the SQL and yields a default Value, which then
  // fails the caller's equality check.
  auto v = db.QueryValue(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
  return v ? *v : Value();
}

inline int64_t Int(Database& db, const std::string& sql) {
  Value v = Query(db, sql);
  // Only the int64_t alternative is accepted. A REAL or text result is reported as a failure and
  // -1 is returned instead.
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  ADD_FAILURE() << sql << " did not return an integer";
  return -1;
}

inline int64_t Count(Database& db, const std::string& table) {
  // The table name is pasted into the SQL unchanged, so only the fixed names these tests use
  // belong here.
  return Int(db, "SELECT COUNT(*) FROM " + table);
}

// Every row of a table as text, sorted, for before/after comparisons.
inline std::string Dump(Database& db, const std::string& table) {
  auto st = db.Prepare("SELECT * FROM " + table);
  EXPECT_TRUE(st.has_value()) << table;
  if (!st) return {};
  std::vector<std::string> rows;
  for (;;) {
    auto r = st->Step();
    EXPECT_TRUE(r.has_value());
    // Step gives an error, false when the rows are exhausted, or true with a row ready. An error
    // and the end both stop the loop; the error has already been reported by the EXPECT above.
    if (!r || !*r) break;
    std::string line;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      // Each value is followed by '|', so a row with columns 1 and x reads 1|x|, which keeps
      // column boundaries visible. NULL is written out rather than left empty.
      line += st->IsNull(i) ? std::string("NULL") : std::string(st->Text(i));
      line += '|';
    }
    rows.push_back(std::move(line));
  }
  // Sorting removes any dependence on the order in which rows come back, so two dumps are equal
  // exactly when the tables hold the same rows.
  std::sort(rows.begin(), rows.end());
  std::string out = table + ":\n";
  for (auto& r : rows) out += r + "\n";
  return out;
}

inline const std::vector<std::string>& MainTables() {
  // Built once, on first use. It lists 23 tables, which DateZeroWritesNothing counts and DumpAll
  // compares. Including sqlite_sequence means SQLite's AUTOINCREMENT counters are compared too.
  static const std::vector<std::string> kTables = {
      "site",         "dict_uri",    "dict_ip",        "dict_referer", "dict_ua",
      "dict_method",  "spider",      "metric_minute",  "metric_day",   "dim_uri",
      "dim_ip",       "dim_referer", "dim_status",     "dim_method",   "dim_spider",
      "dim_ua",       "dim_browser", "dim_os",         "session",      "slow",
      "missing_path", "agent_run",   "sqlite_sequence"};
  return kTables;
}

inline std::string DumpAll(Database& db) {
  std::string out;
  // Tables are dumped in list order, each under its own name header, so a mismatch shows which
  // table it is in.
  for (const auto& t : MainTables()) out += Dump(db, t);
  return out;
}

// A snapshot that touches every table once.
inline agg::Snapshot FullSnapshot(int date, int64_t site) {
  agg::Snapshot s;
  s.date = date;
  s.site_id = site;
  agg::MinuteDelta m;
  m.date = date;
  m.site_id = site;
  m.hour = 10;
  m.minute = 5;
  m.request = 3;
  m.page_req = 2;
  m.sec_req = 2;
  m.take_sum = 0.5;
  m.take_count = 3;
  m.take_max = 0.3;
  m.status_200 = 3;
  m.ip_count = 2;
  m.uv_count = 2;
  s.minutes.push_back(m);
  s.uris.push_back({.uri = "/a?x=1",
                    .request = 2,
                    .page_req = 2,
                    .take_sum = 0.2,
                    .take_max = 0.1,
                    .status_ok = 2,
                    .unique_ip = 1,
                    .last_time = 1000});
  s.ips.push_back({.ip = "1.2.3.4",
                   .request = 3,
                   .page_req = 2,
                   .first_time = 900,
                   .last_time = 1000,
                   .ua_count = 1,
                   .uri_count = 2,
                   .ua = "Mozilla/5.0"});
  s.referers.push_back({.referer = "https://r.example/", .request = 1});
  s.status = {{200, 3}};
  s.methods = {{"GET", 3}};
  agg::SpiderDimSnap sp{.spider_id = 7, .name = "Googlebot", .total = 1, .total_delta = 1};
  // Only hour 10 is set, in both hours and hours_delta. After two writes of this snapshot,
  // SameSnapshotFromANewProcessAddsDeltasOnly expects total and h10 to be 2 each.
  sp.hours[10] = sp.hours_delta[10] = 1;
  s.spiders.push_back(sp);
  s.uas = {{"Mozilla/5.0", 3}};
  s.browsers = {{"Chrome", 3}};
  s.oses = {{"Windows", 3}};
  s.sessions.push_back({.key = "0123456789abcdef0123456789abcdef",
                        .ip = "1.2.3.4",
                        .ua = "Mozilla/5.0",
                        .date = date,
                        .start_time = 900,
                        .end_time = 1000,
                        .request = 2,
                        .in_uri = "/a?x=1",
                        .last_uri = "/b",
                        .referer = "",
                        .device = "pc",
                        .browser = "Chrome",
                        .request_delta = 2});
  s.slow.push_back({.date = date,
                    .uri = "/slow",
                    .ip = "1.2.3.4",
                    .method = "POST",
                    .status = 200,
                    .take = 2.5,
                    .time = 950});
  s.missing.push_back({.path = "/gone", .count = 1, .first_time = 960, .last_time = 960});
  s.day_totals.request = 3;
  s.day_totals.page_request = 2;
  s.day_totals.pv = 2;
  s.day_unique_ips = 1;
  s.day_unique_uvs = 1;
  s.day_unique_uris = 2;
  // Per the agent_run case in write_test.cpp, these two figures land in agent_run's parsed and
  // filtered columns.
  s.run_totals.request = 3;
  s.run_totals.filtered_out = 1;
  return s;
}

}  // namespace kestrovan::store::testutil
