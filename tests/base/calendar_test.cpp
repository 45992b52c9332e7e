#include "base/calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestrovan::cal {
namespace {

// Sets TZ for the test and puts the previous value back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Central European rules spelled out, so the test needs no zone database:
// summer time from the last Sunday of March 02:00 to the last Sunday of
// October 03:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

int64_t UTC(int y, int m, int d, int h = 0, int mi = 0, int s = 0) {
  return DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(Calendar, CivilRoundTrip) {
  struct Case {
    int y, m, d;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},      {2000, 3, 1, 11017}, {1969, 12, 31, -1},
      {2024, 2, 29, 19782}, {1, 1, 1, -719162},  {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    const Civil back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
  // Every day of four centuries goes there and back.
  for (int64_t z = DaysFromCivil(1900, 1, 1); z < DaysFromCivil(2300, 1, 1); ++z) {
    const Civil c = CivilFromDays(z);
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), z);
    ASSERT_GE(c.day, 1);
    ASSERT_LE(c.day, DaysInMonth(c.year, c.month));
  }
}

TEST(Calendar, LeapYears) {
  EXPECT_TRUE(IsLeap(2024));
  EXPECT_TRUE(IsLeap(2000));
  EXPECT_FALSE(IsLeap(1900));
  EXPECT_FALSE(IsLeap(2023));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
}

TEST(Calendar, AddDaysRollsOver) {
  struct Case {
    int date, n, want;
  } cases[] = {
      {20240131, 1, 20240201},    // month end
      {20240228, 1, 20240229},    // leap day
      {20240229, 1, 20240301},    //
      {20230228, 1, 20230301},    // no leap day
      {21000228, 1, 21000301},    // century without one
      {20000228, 1, 20000229},    // 400-year leap day
      {20231231, 1, 20240101},    // year end
      {20240101, -1, 20231231},   // backwards over the year end
      {20240301, -1, 20240229},   //
      {20240115, 0, 20240115},    //
      {20240101, 366, 20250101},  // a whole leap year
      {20240310, -40, 20240130},  //
  };
  for (const auto& c : cases) EXPECT_EQ(AddDays(c.date, c.n), c.want) << c.date << " + " << c.n;
}

TEST(Calendar, DateText) {
  EXPECT_EQ(DateText(20240229), "2024-02-29");
  EXPECT_EQ(DateText(10101), "0001-01-01");
  EXPECT_EQ(DateText(99991231), "9999-12-31");
}

TEST(Calendar, FixedZone) {
  ZoneGuard tz("CST-8");
  const int64_t t = UTC(2024, 1, 31, 16, 30, 5);  // 2024-02-01 00:30:05 in UTC+8
  EXPECT_EQ(LocalDate(t), 20240201);
  EXPECT_EQ(LocalDateTime(t), "2024-02-01 00:30:05");
  EXPECT_EQ(UTCOffset(t), 8 * 3600);
  EXPECT_EQ(ZoneName(t), "CST");
  EXPECT_EQ(LocalMidnight(20240201), UTC(2024, 1, 31, 16));
  // Out-of-range parts roll over.
  EXPECT_EQ(LocalMidnight(20240132), LocalMidnight(20240201));
  EXPECT_EQ(LocalMidnight(20241232), LocalMidnight(20250101));
  EXPECT_EQ(LocalMidnight(20240230), LocalMidnight(20240301));
  // Today is the local date of now (read twice around midnight: either).
  const int before = LocalDate(std::time(nullptr));
  const int today = Today();
  const int after = LocalDate(std::time(nullptr));
  EXPECT_TRUE(today == before || today == after);
}

// Hour by hour over the spring and autumn changes: the local fields, offset
// and zone name of each UTC hour.
TEST(Calendar, DaylightSavingWalk) {
  ZoneGuard tz(kBerlin);
  struct Case {
    int64_t t;
    const char* local;
    int offset;
    const char* zone;
  } cases[] = {
      {UTC(2024, 3, 30, 23), "2024-03-31 00:00:00", 3600, "CET"},
      {UTC(2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59", 3600, "CET"},
      {UTC(2024, 3, 31, 1), "2024-03-31 03:00:00", 7200, "CEST"},  // 02:00 never happens
      {UTC(2024, 3, 31, 21, 59, 59), "2024-03-31 23:59:59", 7200, "CEST"},
      {UTC(2024, 3, 31, 22), "2024-04-01 00:00:00", 7200, "CEST"},
      {UTC(2024, 10, 27, 0, 59, 59), "2024-10-27 02:59:59", 7200, "CEST"},
      {UTC(2024, 10, 27, 1), "2024-10-27 02:00:00", 3600, "CET"},  // 02:xx twice
      {UTC(2024, 10, 27, 22, 59, 59), "2024-10-27 23:59:59", 3600, "CET"},
      {UTC(2024, 10, 27, 23), "2024-10-28 00:00:00", 3600, "CET"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalDateTime(c.t), c.local) << c.t;
    EXPECT_EQ(UTCOffset(c.t), c.offset) << c.local;
    EXPECT_EQ(ZoneName(c.t), c.zone) << c.local;
  }
  // Every hour of both days belongs to its local date.
  for (int64_t t = UTC(2024, 3, 30, 23); t < UTC(2024, 3, 31, 22); t += 3600)
    EXPECT_EQ(LocalDate(t), 20240331) << t;
  for (int64_t t = UTC(2024, 10, 26, 22); t < UTC(2024, 10, 27, 23); t += 3600)
    EXPECT_EQ(LocalDate(t), 20241027) << t;
}

TEST(Calendar, LocalMidnightOnShortAndLongDays) {
  ZoneGuard tz(kBerlin);
  EXPECT_EQ(LocalMidnight(20240331), UTC(2024, 3, 30, 23));
  EXPECT_EQ(LocalMidnight(20240401), UTC(2024, 3, 31, 22));
  EXPECT_EQ(LocalMidnight(20240401) - LocalMidnight(20240331), 23 * 3600);  // spring: 23 hours
  EXPECT_EQ(LocalMidnight(20241027), UTC(2024, 10, 26, 22));
  EXPECT_EQ(LocalMidnight(20241028), UTC(2024, 10, 27, 23));
  EXPECT_EQ(LocalMidnight(20241028) - LocalMidnight(20241027), 25 * 3600);  // autumn: 25 hours
  EXPECT_EQ(LocalMidnight(20240115) + 86400, LocalMidnight(20240116));      // an ordinary day
  // Rolling over into the short day lands on its midnight too.
  EXPECT_EQ(LocalMidnight(20240231 + 29), LocalMidnight(20240331));  // "2024-02-60"
}

}  // namespace
}  // namespace kestrovan::cal
