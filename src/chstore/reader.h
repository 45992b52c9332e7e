// Reader: the search, realtime and export side of the ClickHouse detail
// store, giving the same rows, in the same order, with the same keys as the
// SQLite detail databases do (api/logs.cpp, realtime.cpp, export.cpp).
//
// The order is the SQLite store's: newest first, ties by the row id (the
// order of storing within the day). A page is read in two steps: the
// (time, id) keys of the page first, which reads two narrow columns, then
// the page's rows by id within that time span, so the wide text columns are
// read only around the rows shown (ClickHouse 18.16 reads every selected
// column of every candidate row before its ORDER BY ... LIMIT).
//
// Crawler names come from the main database's `spider` table, as the SQLite
// store's join gives them.
//
// Thread-safe: every call makes its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "chstore/endpoint.h"

namespace kestrovan::chstore {

using Json = nlohmann::ordered_json;

// A search of one site's day, as the log search and the export ask it.
struct LogQuery {
  int64_t site_id = 0;
  int date = 0;            // the day (YYYYMMDD)
  int64_t ts_from = 0;     // the day's window: local midnight ...
  int64_t ts_to = 0;       // ... to the next one (exclusive)
  std::string uri;         // URL contains (SQLite LIKE semantics)
  std::string ip;          // IP begins with
  std::string status;      // status equals, as SQLite compares text with a number
  std::string method;      // method equals
  std::string device;      // device equals
  int64_t only_page = -1;  // 1: pages only
  int64_t spider = -1;     // 1: crawlers only; 0: none
  int64_t min_take = 0;    // take_ms at least, when above 0
};

// Where an export page continues: below this (time, id).
struct Cursor {
  int64_t ts = 0;
  int64_t id = 0;
};

struct ActiveCounts {
  int64_t request = 0, ip = 0, uv = 0;
};

class Reader {
 public:
  Reader(Endpoint ep, std::string main_db_path);

  // Whether the day has any stored row (of any site): the SQLite store's
  // "the day's file exists".
  Result<bool> HasDay(int date) const;
  // Rows matching the search.
  Result<int64_t> Count(const LogQuery& q) const;
  // One page for /api/logs: keys id, ts, uri, ip, method, status,
  // sent_bytes, recv_bytes, take_ms, is_page, is_spider, is_fake, is_slow,
  // device, browser, spider_name, referer, ua.
  Result<Json> Page(const LogQuery& q, int64_t size, int64_t offset) const;
  // Up to `limit` rows for the export after `after` (none: from the newest):
  // keys ts, ip, uri, method, status, sent_bytes, recv_bytes, take_ms,
  // is_page, is_spider, is_fake, is_slow, device, browser, spider, referer,
  // ua, kv_cursor_id (the row id).
  Result<Json> ExportPage(const LogQuery& q, const std::optional<Cursor>& after,
                          int64_t limit) const;
  // Requests, distinct addresses and distinct (address, user agent) pairs
  // of `date` at or after `since`, all sites.
  Result<ActiveCounts> Active(int date, int64_t since) const;
  const Endpoint& endpoint() const { return ep_; }

 private:
  // The page's rows, in order, with the crawler key named `spider_key`.
  Result<Json> rows(const LogQuery& q, const std::string& key_sql, bool for_export) const;

  Endpoint ep_;
  std::string main_db_path_;
};

// The condition of a search over the table's columns, always bounded to
// the site, the day and its window.
std::string WhereOf(const LogQuery& q);

}  // namespace kestrovan::chstore
