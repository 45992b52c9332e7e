#include "agg/local_time.h"

#include <algorithm>
#include <ctime>

#include "base/calendar.h"

namespace kestrovan::agg {
namespace {

bool Local(int64_t t, std::tm& out) {
  const std::time_t tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, &out) != nullptr;
}

long OffsetAt(int64_t t, long fallback) {
  std::tm tm{};
  return Local(t, tm) ? tm.tm_gmtoff : fallback + 1;  // unknown: never "equal"
}

}  // namespace

LocalClock::Stretch LocalClock::compute(int64_t t) {
  Stretch s;
  std::tm tm{};
  if (!Local(t, tm)) {
    // No zone answer: read the second as UTC, and cache only that second.
    const int64_t days = (t >= 0 ? t : t - 86399) / 86400;
    const int64_t sod = t - days * 86400;
    const cal::Civil c = cal::CivilFromDays(days);
    s.begin = t;
    s.end = t + 1;
    s.date = c.year * 10000 + c.month * 100 + c.day;
    s.hour = static_cast<int>(sod / 3600);
    s.base = static_cast<int>(sod % 3600);
    return s;
  }
  const long off = tm.tm_gmtoff;
  const int sec = std::min(tm.tm_sec, 59);  // a leap second reads as :59
  const int soh = tm.tm_min * 60 + sec;
  s.date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  s.hour = tm.tm_hour;

  // The whole local hour when the offset holds over it; else the local
  // minute; else this second alone.
  s.begin = t - soh;
  s.end = s.begin + 3600;
  if (OffsetAt(s.begin, off) != off || OffsetAt(s.end - 1, off) != off) {
    s.begin = t - sec;
    s.end = s.begin + 60;
    if (OffsetAt(s.begin, off) != off || OffsetAt(s.end - 1, off) != off) {
      s.begin = t;
      s.end = t + 1;
    }
  }
  s.base = soh - static_cast<int>(t - s.begin);
  return s;
}

LocalTime LocalClock::At(int64_t t) {
  t = std::clamp(t, kMinUnixSeconds, kMaxUnixSeconds);
  int i = last_;
  if (!(t >= s_[i].begin && t < s_[i].end)) {
    i ^= 1;
    if (!(t >= s_[i].begin && t < s_[i].end)) s_[i] = compute(t);
    last_ = i;
  }
  const Stretch& s = s_[i];
  const int soh = s.base + static_cast<int>(t - s.begin);
  return LocalTime{s.date, s.hour, soh / 60, soh % 60};
}

}  // namespace kestrovan::agg
