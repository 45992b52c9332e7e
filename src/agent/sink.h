// LineSink: what the log sources feed. The Agent is the real sink; the
// sources depend only on this interface so they can be tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "model/access_record.h"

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

  // Ingestion in two steps, for a source that parses on a thread of its own
  // (the file replay): ParseLine counts one line as IngestLine would and
  // parses it into `rec` (reused by the caller), returning true when the
  // record is to be ingested; IngestParsed then ingests such records, in the
  // order given. One thread calls ParseLine while another calls IngestParsed;
  // each of the two is called by one thread at a time. A sink that cannot
  // split (the default) says so with SplitsParsing, and is fed by IngestLine.
  virtual bool SplitsParsing() const { return false; }
  virtual bool ParseLine(std::string_view line, model::AccessRecord& rec) {
    IngestLine(line);
    return false;
  }
  virtual void IngestParsed(std::span<const model::AccessRecord> recs) {}
};

}  // namespace kestrovan::agent
