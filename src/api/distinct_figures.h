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
// from..to of one site, or of all sites (site_id <= 0). With `day_points`
// (day points, each with "date" as a date text or integer) and all sites,
// their "uv" and "ip" become each day's visitors counted once across the
// sites, in the same pass; one site's points already hold its day counts.
Status PutSpanDistinct(store::Database& db, int64_t site_id, int from, int to, Json& o,
                       Json* day_points = nullptr);

// Hour points (each with "date" as a date text and "hour"): "uv" and "ip"
// become the distinct visitors and addresses within the hour, for hours
// stored with those counts (summed over the sites for all sites); hours of
// older days keep what they hold.
Status PutHourDistinct(store::Database& db, int64_t site_id, int from, int to, Json& points);

}  // namespace kestrovan::api
