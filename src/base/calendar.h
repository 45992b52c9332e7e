// Calendar arithmetic and the process's local time zone, in one place.
//
// Dates travel through the system as YYYYMMDD integers (20240229). The pure
// arithmetic (DaysFromCivil, CivilFromDays, AddDays, DateText) is proleptic
// Gregorian, never consults the zone database and is cheap enough for the
// ingestion path. The Local* functions read the zone the C library holds
// (TZ, else /etc/localtime): days and hours everywhere are the collector
// machine's local time. A process that changes TZ must call tzset() first.
// All functions are thread-safe (localtime_r/mktime).
#pragma once

#include <cstdint>
#include <string>

namespace kestrovan::cal {

struct Civil {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil). A day past the month's end counts on into the next month
// (31 February = 2 or 3 March); months must be 1-12.
constexpr int64_t DaysFromCivil(int y, int m, int d) {
  const int64_t yy = static_cast<int64_t>(y) - (m <= 2);
  const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  const unsigned mu = static_cast<unsigned>(m);
  const unsigned doy = (153 * (mu + (mu > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date `z` days after 1970-01-01 (civil_from_days).
constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  return c;
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);
static_assert(CivilFromDays(11017).year == 2000 && CivilFromDays(11017).month == 3);

constexpr bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days in month m (1-12) of year y.
constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// YYYYMMDD plus n days (n may be negative), across month and year ends.
int AddDays(int date, int n);

// "2024-02-29" for 20240229: "%04d-%02d-%02d" of d/10000, d/100%100, d%100.
std::string DateText(int date);

// The local date (YYYYMMDD) of a Unix second; 0 when the C library cannot
// convert it.
int LocalDate(int64_t unix_sec);
// Today's local date (YYYYMMDD); 0 when the clock cannot be converted.
int Today();

// Unix second of local 00:00 on `date` (YYYYMMDD). Out-of-range parts roll
// over (day 32 is the next month's 1st). Where a clock change skips
// midnight, the C library's answer for the missing time (glibc: the first
// local second of that day). -1 when not representable.
int64_t LocalMidnight(int date);

// "YYYY-MM-DD HH:MM:SS" in local time; "" when not convertible.
std::string LocalDateTime(int64_t unix_sec);

// Seconds east of UTC of the local zone at that second (28800 for CST);
// 0 when not convertible.
int UTCOffset(int64_t unix_sec);

// The local zone's abbreviation at that second ("CST", "CEST"); "" when not
// convertible.
std::string ZoneName(int64_t unix_sec);

}  // namespace kestrovan::cal
