// The date and value functions of the range series, without a server: calendar
// days, moving across month, year and clock-change boundaries, span clamping,
// and reading database cells as numbers.
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/range.h"

namespace kestrovan::api {
namespace {

// Only strict YYYY-MM-DD text of a real calendar day parses. Anything else gives 0, including
// padding, missing leading zeros, other separators or 29 February of a non-leap year. 1900 is
// rejected and 2000 is accepted, so the century rule of leap years is covered.
TEST(ParseDateStr, OnlyRealCalendarDaysInDateText) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"2024-03-07", 20240307}, {"2024-02-29", 20240229},
      {"2023-02-29", 0},        {"2024-04-31", 0},
      {"2024-13-01", 0},        {"2024-00-10", 0},
      {"2024-01-00", 0},        {"2024-3-7", 0},
      {"20240307", 0},          {"", 0},
      {"2024/03/07", 0},        {"2024-03-07 ", 0},
      {" 2024-03-07", 0},       {"abcd-ef-gh", 0},
      {"2024-03-0x", 0},        {"1999-12-31", 19991231},
      {"2000-02-29", 20000229}, {"1900-02-29", 0},
  };
  // The text goes into the failure message, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(parseDateStr(c.text), c.want) << c.text;
}

// Shifting moves by calendar days across month and year ends. A number that is not a real date
// when read as eight digits comes back unchanged: 20230229 plus one stays 20230229.
TEST(ShiftDate, FollowsTheCalendar) {
  struct Case {
    int date, days, want;
  } cases[] = {
      {20240228, 1, 20240229},
      {20240229, 1, 20240301},
      {20230228, 1, 20230301},
      {20240301, -1, 20240229},
      {20230301, -1, 20230228},
      {20231231, 1, 20240101},
      {20240101, -1, 20231231},
      {20240307, -29, 20240207},
      {20240307, 366, 20250308},
      {20260307, -7, 20260228},
      {20260329, 1, 20260330},
      {20261025, -1, 20261024},
      {20240307, 0, 20240307},
      // Not calendar days when written as eight digits: unchanged.
      {20241345, 1, 20241345},
      {20230229, 1, 20230229},
      {-5, 3, -5},
      {0, 1, 0},
      {123456789, 1, 123456789},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shiftDate(c.date, c.days), c.want) << c.date << " " << c.days;
  }
}

// The two ends may come in either order. The result runs from oldest to newest and includes both
// ends.
TEST(DayRange, OrderedInclusiveAndNeverEmpty) {
  EXPECT_EQ(dayRange(20240305, 20240301),
            (std::vector<int>{20240301, 20240302, 20240303, 20240304, 20240305}));
  EXPECT_EQ(dayRange(20240307, 20240307), (std::vector<int>{20240307}));
  EXPECT_EQ(dayRange(20231230, 20240102),
            (std::vector<int>{20231230, 20231231, 20240101, 20240102}));
  EXPECT_EQ(dayRange(20240227, 20240301),
            (std::vector<int>{20240227, 20240228, 20240229, 20240301}));
  // A start of 0 is not a calendar day, yet the result still holds one entry, that 0.
  EXPECT_EQ(dayRange(0, 20240101), (std::vector<int>{0}));
}

TEST(DayRange, ALongSpanKeepsItsNewestDays) {
  // 2025-02-01 .. 2026-03-07 is 400 days; the newest 366 start on 2025-03-07.
  const std::vector<int> d = dayRange(20250201, 20260307);
  ASSERT_EQ(d.size(), 366u);
  EXPECT_EQ(d.front(), 20250307);
  EXPECT_EQ(d.back(), 20260307);
  // Each entry is the one before it shifted by one day, so the kept tail has no gap.
  for (size_t i = 1; i < d.size(); ++i) EXPECT_EQ(d[i], shiftDate(d[i - 1], 1));
  // 2025-03-07 lies 365 days before 2026-03-07, so with both ends counted exactly 366 entries fit.
  // Starting one day later gives 365.
  EXPECT_EQ(dayRange(20250307, 20260307).size(), 366u);
  EXPECT_EQ(dayRange(20250308, 20260307).size(), 365u);
}

// Calendar days do not depend on the zone, also not across a clock change:
// a walk over both of Berlin's changes of 2026 gives one entry per day.
TEST(DayRange, WalksClockChangesDayByDay) {
  // TZ is process-wide, so its old value is saved here and restored at the end. This keeps later
  // tests in their own zone.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Europe/Berlin", 1);
  // tzset makes the C library reread TZ. Without it the new zone would not be seen.
  tzset();
  const std::vector<int> spring = dayRange(20260328, 20260330);
  EXPECT_EQ(spring, (std::vector<int>{20260328, 20260329, 20260330}));
  const std::vector<int> autumn = dayRange(20261024, 20261026);
  EXPECT_EQ(autumn, (std::vector<int>{20261024, 20261025, 20261026}));
  // March through October is 31+30+31+30+31+31+30+31 = 245 days, with one entry per day despite
  // both clock changes.
  EXPECT_EQ(dayRange(20260301, 20261031).size(), 245u);
  EXPECT_EQ(shiftDate(20261026, -7), 20261019);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The current day is passed in rather than read from a clock, so the result does not depend on
// when the test runs.
TEST(IsToday, ComparesWithTheGivenToday) {
  EXPECT_TRUE(isToday(20240307, 20240307));
  EXPECT_FALSE(isToday(20240306, 20240307));
}

TEST(Num, CellsAsIntegers) {
  struct Case {
    Json cell;
    int64_t want;
  } cases[] = {
      {Json(42), 42},
      {Json(-7), -7},
      {Json(uint64_t{18446744073709551615u}), std::numeric_limits<int64_t>::max()},
      {Json(true), 1},
      {Json(false), 0},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(" 15 "), 15},
      {Json("-3"), -3},
      {Json("1.5"), 0},
      {Json("abc"), 0},
      {Json(""), 0},
      {Json(nullptr), 0},
      {Json::array({1}), 0},
      {Json(std::numeric_limits<double>::quiet_NaN()), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(num(c.cell), c.want) << c.cell.dump();
}

// Unlike num, a boolean reads as 0.0 here. Trimmed numeric strings are read as doubles.
TEST(ToF, CellsAsDoubles) {
  struct Case {
    Json cell;
    double want;
  } cases[] = {
      {Json(3), 3.0},       {Json(-1.25), -1.25}, {Json(" 0.5 "), 0.5},
      {Json("2"), 2.0},     {Json("x1"), 0.0},    {Json(""), 0.0},
      {Json(nullptr), 0.0}, {Json(true), 0.0},    {Json::object(), 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(toF(c.cell), c.want) << c.cell.dump();
}

}  // namespace
}  // namespace kestrovan::api
