// LineSink: what the log sources feed. The Agent is the real sink; the
// sources depend only on this interface so they can be tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kestrovan::agent {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Counts, parses and ingests one line (without its line ending). Never
  // fails: bad lines are counted. Safe to call from several threads at once.
  virtual void IngestLine(std::string_view line) = 0;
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
