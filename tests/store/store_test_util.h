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

inline std::unique_ptr<Store> MustOpen(const std::string& path, const StoreOptions& opts = {}) {
  auto st = Store::Open(path, opts);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
  return st ? std::move(*st) : nullptr;
}

inline Database MustOpenDB(const std::string& path) {
  auto db = Database::Open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  return db ? std::move(*db) : Database();
}

// The integer (or REAL, as double) result of a one-value query.
inline Value Query(Database& db, const std::string& sql) {
  auto v = db.QueryValue(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
  return v ? *v : Value();
}

inline int64_t Int(Database& db, const std::string& sql) {
  Value v = Query(db, sql);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  ADD_FAILURE() << sql << " did not return an integer";
  return -1;
}

inline int64_t Count(Database& db, const std::string& table) {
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
    if (!r || !*r) break;
    std::string line;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      line += st->IsNull(i) ? std::string("NULL") : std::string(st->Text(i));
      line += '|';
    }
    rows.push_back(std::move(line));
  }
  std::sort(rows.begin(), rows.end());
  std::string out = table + ":\n";
  for (auto& r : rows) out += r + "\n";
  return out;
}

inline const std::vector<std::string>& MainTables() {
  static const std::vector<std::string> t = {
      "site",         "dict_uri",    "dict_ip",        "dict_referer", "dict_ua",
      "dict_method",  "spider",      "metric_minute",  "metric_day",   "dim_uri",
      "dim_ip",       "dim_referer", "dim_status",     "dim_method",   "dim_spider",
      "dim_ua",       "dim_browser", "dim_os",         "session",      "slow",
      "missing_path", "agent_run",   "sqlite_sequence"};
  return t;
}

inline std::string DumpAll(Database& db) {
  std::string out;
  for (const auto& t : MainTables()) out += Dump(db, t);
  return out;
}

// A snapshot that touches every table once.
inline agg::Snapshot FullSnapshot(int date, int64_t site) {
  agg::Snapshot s;
  s.Date = date;
  s.SiteID = site;
  agg::MinuteDelta m;
  m.Date = date;
  m.SiteID = site;
  m.Hour = 10;
  m.Minute = 5;
  m.Request = 3;
  m.PageReq = 2;
  m.SecReq = 2;
  m.TakeSum = 0.5;
  m.TakeCount = 3;
  m.TakeMax = 0.3;
  m.Status200 = 3;
  m.IPCount = 2;
  m.UVCount = 2;
  s.Minutes.push_back(m);
  s.URIs.push_back({.URI = "/a?x=1",
                    .Request = 2,
                    .PageReq = 2,
                    .TakeSum = 0.2,
                    .TakeMax = 0.1,
                    .StatusOK = 2,
                    .UniqueIP = 1,
                    .LastTime = 1000});
  s.IPs.push_back({.IP = "1.2.3.4",
                   .Request = 3,
                   .PageReq = 2,
                   .FirstTime = 900,
                   .LastTime = 1000,
                   .UACount = 1,
                   .URICount = 2,
                   .UA = "Mozilla/5.0"});
  s.Referers.push_back({.Referer = "https://r.example/", .Request = 1});
  s.Status = {{200, 3}};
  s.Methods = {{"GET", 3}};
  agg::SpiderDimSnap sp{.SpiderID = 7, .Name = "Googlebot", .Total = 1, .TotalDelta = 1};
  sp.Hours[10] = sp.HoursDelta[10] = 1;
  s.Spiders.push_back(sp);
  s.UAs = {{"Mozilla/5.0", 3}};
  s.Browsers = {{"Chrome", 3}};
  s.OSes = {{"Windows", 3}};
  s.Sessions.push_back({.Key = "0123456789abcdef0123456789abcdef",
                        .IP = "1.2.3.4",
                        .UA = "Mozilla/5.0",
                        .Date = date,
                        .StartTime = 900,
                        .EndTime = 1000,
                        .Request = 2,
                        .InURI = "/a?x=1",
                        .LastURI = "/b",
                        .Referer = "",
                        .Device = "pc",
                        .Browser = "Chrome",
                        .RequestDelta = 2});
  s.Slow.push_back({.Date = date,
                    .URI = "/slow",
                    .IP = "1.2.3.4",
                    .Method = "POST",
                    .Status = 200,
                    .Take = 2.5,
                    .Time = 950});
  s.Missing.push_back({.Path = "/gone", .Count = 1, .FirstTime = 960, .LastTime = 960});
  s.DayTotals.Request = 3;
  s.DayTotals.PageRequest = 2;
  s.DayTotals.PV = 2;
  s.DayUniqueIPs = 1;
  s.DayUniqueUVs = 1;
  s.DayUniqueURIs = 2;
  s.RunTotals.Request = 3;
  s.RunTotals.FilteredOut = 1;
  return s;
}

}  // namespace kestrovan::store::testutil
