// The web side's clock: the current Unix second and today's local date.
// Everything the API calls "now" or "today" reads it, so a test that fixes
// it fixes every reply's dates.
//
// Threads: immutable after construction; Now may be called from any thread
// (a test's function must be safe to call from several at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/calendar.h"

namespace kestrovan::api {

class Clock {
 public:
  // `now` gives the current Unix second; empty = the system clock.
  explicit Clock(std::function<int64_t()> now = {}) : now_(std::move(now)) {}

  int64_t Now() const {
    if (now_) return now_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Today's local date as YYYYMMDD.
  int Today() const { return cal::LocalDate(Now()); }

 private:
  std::function<int64_t()> now_;
};

}  // namespace kestrovan::api
