// Distinct addresses (ip) and visitors (uv) of spans, days and hours as the
// replies carry them, from the stored day sets (store/distinct.h) rather than
// sums of daily counts. Each helper takes a connection its caller holds for
// the request.
//
// A span figure comes with its kind in "distinct": {"uv": K, "ip": K}, K one
// of "exact", "approx" (a HyperLogLog estimate: the page shows "≈") or
// "lower" (a day of the span predates its stored set: the figure is a lower
// bound, shown with "≥").
#pragma once

#include <cstdint>

#include "api/db.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::api {

// Sets o["uv"], o["ip"] and o["distinct"] to the span's figures: days
// from..to of one site, or of all sites (site_id <= 0).
Status PutSpanDistinct(store::Database& db, int64_t site_id, int from, int to, Json& o);

// Day points of all sites (each with "date" as a date text or integer): their
// "uv" and "ip" become the day's visitors counted once across the sites. One
// site's points already hold its day counts and are left as they are.
Status PutDailyDistinct(store::Database& db, int64_t site_id, int from, int to, Json& points);

// Hour points (each with "date" as a date text and "hour"): "uv" and "ip"
// become the distinct visitors and addresses within the hour, for hours
// stored with those counts (summed over the sites for all sites); hours of
// older days keep what they hold.
Status PutHourDistinct(store::Database& db, int64_t site_id, int from, int to, Json& points);

}  // namespace kestrovan::api
