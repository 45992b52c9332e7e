// The range series behind the trend charts (GET /api/range) and the small
// date and value functions that the realtime view and the period tables share
// with it.
//
// Dates are date integers (YYYYMMDD) on the server's local calendar; every
// step from one day to another goes through base/calendar.h, so months, years
// and clock changes roll over as the calendar says. Nothing here keeps state;
// every function is safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "base/error.h"

namespace kestrovan::api {

struct Context;

// Longest span of days any endpoint answers; a longer one keeps its newest days.
inline constexpr int kMaxSpanDays = 366;

// A date text "YYYY-MM-DD" of a real calendar day as a date integer; 0 for
// anything else (wrong length or layout, month 13, 30 February, year 0).
int parseDateStr(std::string_view text);

// The date moved by `days` calendar days (negative moves back). A value that
// is not a calendar day when written as eight digits comes back unchanged.
int shiftDate(int date, int days);

// Every day from min(a, b) to max(a, b), ascending, at most kMaxSpanDays of
// them: a longer span keeps its last kMaxSpanDays days, so it still ends at
// max(a, b). Never empty: when the ends are not calendar days it holds min(a, b).
std::vector<int> dayRange(int a, int b);

// Whether `date` is `today` (the caller's today, from the server's clock).
bool isToday(int date, int today);

// A database cell as a 64-bit integer: integers as they are, true as 1,
// doubles truncated toward zero, texts trimmed and read as base-10 integers;
// everything else (null, unreadable text, non-finite doubles) is 0.
int64_t num(const Json& cell);

// A database cell as a double: numbers converted, texts trimmed and read as
// floating point; null, booleans and unreadable texts are 0.
double toF(const Json& cell);

// The points of one site (site_id <= 0: all sites together) over [from, to]
// at "minute" or "hour" granularity (one point per stored minute or hour,
// oldest first), or one point per day of dayRange(from, to) for any other
// granularity. `today` decides the minute labels. Fails with the database
// error of the main statement.
Result<Json> rangePoints(Context& c, int64_t site_id, int from, int to,
                         std::string_view granularity, int today);

}  // namespace kestrovan::api
