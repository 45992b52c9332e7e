// The read queries over a day's detail database (one row per request),
// with the main database attached as `sdb` for the texts (Db::OpenDetail).
// The search condition comes from a LogFilter (detail.h) and is bound, never
// spliced.
//
// Threads: the functions keep no state; the caller's handle is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "api/db.h"
#include "api/detail.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::api {

// The number of requests the condition keeps.
Result<int64_t> CountLogRows(store::Database& detail, const Where& wh);
// One page of them, newest first (ties: the later stored first), with their
// texts: id, ts, uri, ip, method, status, sent_bytes, recv_bytes, take_ms,
// is_page, is_spider, is_fake, is_slow, device, browser, spider_name,
// referer, ua.
Result<Json> LogPageRows(store::Database& detail, const Where& wh, int64_t size, int64_t offset);

// Where a page of the export continues: below the last row sent.
struct ExportCursor {
  int64_t ts = 0, id = 0;
};
// The column of the export rows that carries the row id for the cursor; it
// is not part of the file.
inline constexpr std::string_view kExportCursorColumn = "kv_cursor_id";
// The next `limit` requests of the export, newest first, after `after`
// when given: ts, ip, uri, method, status, sent_bytes, recv_bytes, take_ms,
// is_page, is_spider, is_fake, is_slow, device, browser, spider, referer, ua
// and kExportCursorColumn.
Result<Json> ExportLogRows(store::Database& detail, const Where& wh,
                           const std::optional<ExportCursor>& after, int64_t limit);

// Requests, distinct addresses and distinct visitors (address and agent)
// since the Unix second `since`, over all sites.
struct ActiveCounts {
  int64_t request = 0, ip = 0, uv = 0;
};
Result<ActiveCounts> ActiveSince(store::Database& detail, int64_t since);

}  // namespace kestrovan::api
