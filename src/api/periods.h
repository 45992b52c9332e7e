// The period tables of the list views (GET /api/periods and
// GET /api/site/{id}/periods): one row per day of a span, or 24 hour rows
// when the period is one day, plus a total row.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/context.h"
#include "base/error.h"

namespace kestrovan::api {

// The table of one site (site_id <= 0: all sites). Period: `from`..`to` when
// both are date texts of real days (at most 366 days, the newest kept);
// otherwise the `days` days ending today (clamped to 1..366, at most 365
// rows); one day gives hour rows for that day, or for `date` (parseDate,
// today when unreadable) when chosen by `days`. Fails with the database
// error of the day or hour statements.
Result<Json> buildPeriods(Context& c, int64_t site_id, int64_t days, std::string_view date,
                          std::string_view from, std::string_view to);

}  // namespace kestrovan::api
