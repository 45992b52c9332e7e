// Read queries over the main database, shared by the commands (`stats`) and
// the web server. They run on a connection of the caller's, normally one from
// OpenForReading, so a reader never takes the writer's locks or loads its
// dictionaries. Values are bound, never spliced into the SQL.
//
// Threads: the functions keep no state; a connection is used by one thread
// at a time (SQLite serialises a connection opened with `serialized`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::store {

// Opens the main database at `path` on a read-only connection. A new path
// first gets the schema through a short read-write open (with its missing
// directories), as the writer would create it, so a reader of a new database
// sees empty tables rather than an error. A file that is not a database fails
// with "建表失败: <SQLite's message>".
Result<Database> OpenForReading(const std::string& path, int busy_timeout_ms = 5000);

// One site's figures of one day (metric_day joined with site).
struct SiteDay {
  std::string site;  // site name
  int64_t request = 0, page_request = 0, pv = 0, spider = 0, slow = 0, sent_bytes = 0,
          recv_bytes = 0, unique_ip = 0, unique_uv = 0;
};

// The latest date (YYYYMMDD) with day figures; 0 when there is none.
Result<int64_t> LatestDay(Database& db);

// Every site's figures of `date`, most requests first (equal counts in the
// database's order). A row whose site name is NULL, or with a figure that is
// neither an integer nor a text holding one, is left out.
Result<std::vector<SiteDay>> SiteDays(Database& db, int64_t date);

// The tables whose sizes `stats` shows, in its order.
inline constexpr std::string_view kCountedTables[] = {
    "metric_minute", "metric_day", "dim_uri", "dim_ip",  "dim_referer", "dim_status",
    "dim_method",    "dim_spider", "dim_ua",  "session", "slow",        "missing_path"};

// Number of rows of `table`, which must be one of kCountedTables (a table
// name cannot be bound; any other name fails without a query).
Result<int64_t> TableRows(Database& db, std::string_view table);

}  // namespace kestrovan::store
