// The detail endpoints over the ClickHouse detail store (chstore/reader.h):
// the same replies as over the per-day SQLite files, from the same filter.
#pragma once

#include <cstdint>
#include <optional>

#include "api/detail.h"
#include "api/reply.h"
#include "base/error.h"
#include "chstore/reader.h"

namespace kestrovan::api {

// The filter as the ClickHouse reader takes it (the day's window included).
chstore::LogQuery ToLogQuery(const LogFilter& f);

// One page of a day's search, whichever store it comes from.
struct LogsPage {
  int64_t total = 0;  // rows matching the filter
  Json logs;          // the page's rows (keys of chstore::Reader::Page)
};

// The page of /api/logs from ClickHouse; nullopt when it holds no row of
// the day, which answers as a day without a detail file.
Result<std::optional<LogsPage>> chLogsPage(const chstore::Reader& ch, const LogFilter& f,
                                           int64_t offset);

}  // namespace kestrovan::api
