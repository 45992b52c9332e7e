// LocalClock: Unix seconds to the calendar fields of the process's local time
// zone (date as YYYYMMDD, hour, minute, second).
//
// Every request needs these fields, and a C library conversion per request
// (localtime_r takes a global lock and walks the zone's transition table) is
// too slow for the ingestion path. A LocalClock remembers the two most recent
// stretches of time over which the UTC offset is constant and the local hour
// does not change (normally a whole local hour), and converts a second inside
// one of them with a subtraction. Stretches are found with localtime_r and
// checked at both ends, so a daylight-saving change inside an hour only
// shortens the stretch (to the minute, or the second) and never yields a
// wrong field.
//
// The zone is read when a stretch is computed: a process that changes TZ
// (tests) must call tzset() and use a new LocalClock. Not thread-safe; each
// aggregator has its own.
#pragma once

#include <cstdint>

namespace kestrovan::agg {

struct LocalTime {
  int date = 0;    // YYYYMMDD
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-59
};

// Times are clamped to the years 1 to 9999 so that any input gives a valid date.
inline constexpr int64_t kMinUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr int64_t kMaxUnixSeconds = 253402300799;  // 9999-12-31T23:59:59Z

class LocalClock {
 public:
  LocalTime At(int64_t unix_seconds);

 private:
  // [begin, end): seconds with one UTC offset inside one local hour.
  struct Stretch {
    int64_t begin = 0;
    int64_t end = 0;  // empty until computed
    int date = 0;
    int hour = 0;
    int base = 0;  // local second of the hour at `begin`
  };
  static Stretch compute(int64_t t);

  Stretch s_[2];
  int last_ = 0;  // index of the stretch that answered last
};

}  // namespace kestrovan::agg
