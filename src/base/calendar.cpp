/*
 * Converts between YYYYMMDD integers, their text and local time, through the C library's
 * localtime_r and mktime for the Local* functions and through the pure day arithmetic of
 * calendar.h for AddDays.
 */
#include "base/calendar.h"

#include <fmt/format.h>

#include <ctime>

namespace kestrovan::cal {
namespace {

bool Local(int64_t t, std::tm& out) {
  const std::time_t tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, &out) != nullptr;
}

// tm_year counts from 1900 and tm_mon from 0: tm_year 124, tm_mon 1, tm_mday 29 gives 20240229.
int DateOf(const std::tm& tm) {
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

}  // namespace

int AddDays(int date, int n) {
  // Splits the date into parts, counts days, adds n and converts back: 20231231 plus 1 is
  // 20240101, 20240301 minus 1 is 20240229.
  const Civil c = CivilFromDays(DaysFromCivil(date / 10000, date / 100 % 100, date % 100) + n);
  return c.year * 10000 + c.month * 100 + c.day;
}

std::string DateText(int date) {
  return fmt::format("{:04d}-{:02d}-{:02d}", date / 10000, date / 100 % 100, date % 100);
}

int LocalDate(int64_t unix_sec) {
  std::tm tm{};
  return Local(unix_sec, tm) ? DateOf(tm) : 0;
}

int Today() { return LocalDate(static_cast<int64_t>(std::time(nullptr))); }

int64_t LocalMidnight(int date) {
  std::tm tm{};
  tm.tm_year = date / 10000 - 1900;
  tm.tm_mon = date / 100 % 100 - 1;
  tm.tm_mday = date % 100;
  tm.tm_isdst = -1;  // let the zone decide whether summer time is in force
  // mktime normalises out-of-range fields and yields -1 when the time is not representable; the
  // cast keeps that -1.
  const std::time_t t = std::mktime(&tm);
  return static_cast<int64_t>(t);
}

std::string LocalDateTime(int64_t unix_sec) {
  std::tm tm{};
  if (!Local(unix_sec, tm)) return {};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int UTCOffset(int64_t unix_sec) {
  std::tm tm{};
  // tm_gmtoff is a glibc/BSD field, not standard C.
  return Local(unix_sec, tm) ? static_cast<int>(tm.tm_gmtoff) : 0;
}

std::string ZoneName(int64_t unix_sec) {
  std::tm tm{};
  // tm_zone may be null even after a successful conversion.
  if (!Local(unix_sec, tm) || tm.tm_zone == nullptr) return {};
  return tm.tm_zone;
}

}  // namespace kestrovan::cal
