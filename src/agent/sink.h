// LineSink: what the log sources feed. The Agent is the real sink; the
// sources depend only on this interface so they can be tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/offsets.h"
#include "base/error.h"

namespace kestrovan::agent {

// Where a line of a followed file ends: the file (a number from
// LineSink::TrackSource), the file's inode and the byte just past the line.
struct LinePosition {
  int source = -1;
  uint64_t inode = 0;
  int64_t end = 0;
};

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Counts, parses and ingests one line (without its line ending). Never
  // fails: bad lines are counted. Safe to call from several threads at once.
  virtual void IngestLine(std::string_view line) = 0;
  // The same for a line of a followed file. A sink that tracks the file
  // stores the position with the figures made from the line, and ingests
  // again nothing it has stored; by default the position is ignored.
  virtual void IngestLine(std::string_view line, const LinePosition& pos) {
    (void)pos;
    IngestLine(line);
  }
  // Starts tracking the followed file `path`: returns its source number for
  // LinePosition, or -1 when this sink keeps no positions.
  virtual int TrackSource(const std::string& path) {
    (void)path;
    return -1;
  }
  // The source's file was truncated: lines at positions seen before are new.
  virtual void ForgetPositions(int source) { (void)source; }
  // Where reading the source's file `inode` may resume: every line before
  // it is stored (0 when nothing is known).
  virtual int64_t StoredPosition(int source, uint64_t inode) {
    (void)source;
    (void)inode;
    return 0;
  }
  // Records, after a Flush that succeeded, the positions (by path) before
  // which every line handed in is stored. Does nothing by default.
  virtual Status SavePositions(const std::map<std::string, OffsetInfo>& positions) {
    (void)positions;
    return {};
  }
  // Flushes every site's pending state to the store; safe alongside IngestLine.
  virtual Status Flush() = 0;
  // Flush, then close the store. Nothing may be ingested afterwards.
  virtual Status Close() = 0;
  // Lines handed in so far (the "lines" counter).
  virtual int64_t LinesCount() const = 0;
  // Period of the sources' timed flushes.
  virtual std::chrono::milliseconds FlushInterval() const = 0;
};

}  // namespace kestrovan::agent
