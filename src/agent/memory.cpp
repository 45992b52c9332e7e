#include "agent/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace kestrovan::agent {

int64_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(f >> size >> resident)) return 0;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

MemoryCeiling::MemoryCeiling(int64_t limit) : limit_(limit) {
  if (limit_ > 0) {
    // Give freed memory back to the system early and keep the number of
    // malloc arenas (one per busy thread by default) small.
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 2);
  }
}

void MemoryCeiling::GiveBack() { malloc_trim(0); }

}  // namespace kestrovan::agent
