// MemoryCeiling: when the agent looks at its resident memory against the
// soft ceiling of Config::memory_limit. Reading it is a file read, so it is
// looked at once per kEvery lines (counted by the caller), not per line.
//
// Threads: Due may be called from any thread (an atomic); two threads may
// both see the same line count due, which only looks twice.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrovan::agent {

// Bytes of memory the process holds from the system (resident set size); 0
// when it cannot be read.
int64_t ResidentBytes();

class MemoryCeiling {
 public:
  static constexpr int64_t kEvery = 1 << 14;

  // `limit` in bytes; <= 0 means none (never due). Tunes malloc to give
  // freed memory back early when there is one.
  explicit MemoryCeiling(int64_t limit);

  // After the `lines`-th line: whether memory is to be looked at now.
  bool Due(int64_t lines) {
    if (limit_ <= 0 || lines < next_.load(std::memory_order_relaxed)) return false;
    next_.store(lines + kEvery, std::memory_order_relaxed);
    return true;
  }
  // Resident memory is over the limit (false without one).
  bool Over() const { return limit_ > 0 && ResidentBytes() > limit_; }
  // Hands freed memory back to the system.
  static void GiveBack();

 private:
  const int64_t limit_;
  std::atomic<int64_t> next_{kEvery};  // line count at which memory is looked at next
};

}  // namespace kestrovan::agent
