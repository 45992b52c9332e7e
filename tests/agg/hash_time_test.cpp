#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "agg/hash.h"
#include "agg/local_time.h"
#include "fixture.h"

namespace kestrovan::agg {
namespace {

TEST(Hash, FNV1a64) {
  struct Case {
    std::string_view in;
    uint64_t want;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(hash64(c.in), c.want) << c.in;
  EXPECT_EQ(fnvAppend(hash64("1.2.3.4|"), "curl/8.0"), hash64("1.2.3.4|curl/8.0"));
}

TEST(Hash, KeyIsMD5OfZeroJoinedParts) {
  EXPECT_EQ(hashKey({"a"}), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(hashKey({"ua", "ip"}), "36c9ac9b817d5bfb549b2c5e1c23e107");
  EXPECT_EQ(hashKey({"ua", "ip", "20240310"}), "b3bd50a7436c329ad57a147ac2e4e4d4");
  EXPECT_EQ(hashKey({}), "d41d8cd98f00b204e9800998ecf8427e");  // MD5 of nothing
}

TEST(Hash, TruncateKeepsFirst512Bytes) {
  EXPECT_EQ(truncate("short"), "short");
  std::string exact(512, 'x');
  EXPECT_EQ(truncate(exact).size(), 512u);
  std::string long_text = std::string(511, 'a') + "é";  // the cut splits the two-byte é
  EXPECT_EQ(truncate(long_text).size(), 512u);
  EXPECT_EQ(truncate(long_text).back(), long_text[511]);
}

// Local fields straight from the C library, for comparison.
LocalTime Reference(int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {(tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday, tm.tm_hour, tm.tm_min,
          tm.tm_sec};
}

::testing::AssertionResult Same(const LocalTime& a, const LocalTime& b, int64_t t) {
  if (a.date == b.date && a.hour == b.hour && a.minute == b.minute && a.second == b.second)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "t=" << t << " got " << a.date << " " << a.hour << ":" << a.minute << ":" << a.second
         << " want " << b.date << " " << b.hour << ":" << b.minute << ":" << b.second;
}

// Walks a day around each daylight-saving change (and ordinary days) in
// steps that hit every minute, going forward and jumping back an hour now and
// then as late log lines do, and compares with the C library.
TEST(LocalClock, MatchesCLibraryAcrossZoneChanges) {
  struct Case {
    const char* tz;
    int64_t around;  // a Unix second near a change of offset (or any day)
  } cases[] = {
      {"America/New_York", 1678604400},  // 2023-03-12 07:00Z: 02:00 EST -> 03:00 EDT
      {"America/New_York", 1699164000},  // 2023-11-05 06:00Z: 02:00 EDT -> 01:00 EST
      {"Asia/Shanghai", 1710036300},
      {"Australia/Lord_Howe", 1696087800},  // 2023-10-01: a half-hour change
      {"Asia/Kathmandu", 1700000000},       // +05:45
      {"UTC", 0},
  };
  for (const auto& c : cases) {
    testing::SetTZ(c.tz);
    LocalClock clock;
    int64_t t = c.around - 12 * 3600;
    int steps = 0;
    while (t < c.around + 12 * 3600) {
      ASSERT_TRUE(Same(clock.At(t), Reference(t), t)) << c.tz;
      if (++steps % 97 == 0) {
        const int64_t back = t - 3600 - 17;
        ASSERT_TRUE(Same(clock.At(back), Reference(back), back)) << c.tz;
      }
      t += 7;
    }
  }
  testing::SetTZ("Asia/Shanghai");
}

TEST(LocalClock, OutOfRangeTimesGiveValidDates) {
  testing::SetTZ("UTC");
  LocalClock clock;
  EXPECT_EQ(clock.At(INT64_MAX).date, 99991231);
  EXPECT_EQ(clock.At(INT64_MIN).date, 10101);
  LocalTime epoch = clock.At(0);
  EXPECT_EQ(epoch.date, 19700101);
  EXPECT_EQ(epoch.hour, 0);
  testing::SetTZ("Asia/Shanghai");
}

}  // namespace
}  // namespace kestrovan::agg
