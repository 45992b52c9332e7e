// Site: what the agent holds of one site while it ingests: its day slots,
// the detail rows and file positions fed since the last cut, and when it is
// due. One lock, `mu`, guards all of it; the site's queue of cuts waiting to
// be stored belongs to the writer (`lane`, under the writer's lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/day_slots.h"
#include "agent/offsets.h"
#include "agent/writer.h"
#include "store/detail_row.h"

namespace kestrovan::agent {

struct Site {
  using Clock = std::chrono::steady_clock;

  Site(std::string n, int64_t id, DaySlots d, Writer::Lane& l)
      : name(std::move(n)), site_id(id), lane(l), days(std::move(d)) {}
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const std::string name;
  const int64_t site_id;
  Writer::Lane& lane;  // the site's queue at the writer (the writer's lock guards it)

  // The site lock: guards every field below.
  std::mutex mu;
  DaySlots days;  // the current and the previous day
  // Followed files: source -> position past the last line fed to the
  // current day's slot or the previous one.
  std::map<int, OffsetInfo> fed;
  std::vector<store::DetailRow> detail_buf;     // rows of lines not cut yet
  int pending = 0;                              // lines since the last cut or attempt
  Clock::time_point last_flush = Clock::now();  // the last cut or attempt
};

}  // namespace kestrovan::agent
