// ParsedLine: one line of a log as its reading thread parsed it, handed in
// batches to the thread that classifies and aggregates (pipeline.h).
#pragma once

#include <cstdint>
#include <span>

#include "agent/sink.h"
#include "model/access_record.h"

namespace kestrovan::agent {

struct ParsedLine {
  enum class Outcome : uint8_t {
    kParsed,  // rec holds the request
    kEmpty,   // a blank line: counted apart, neither parsed nor failed
    kFailed,  // a line no parser took (rec is cleared)
  };
  // Reused line after line: its strings keep their capacity, so a batch
  // that is filled again allocates nothing in the steady state.
  model::AccessRecord rec;
  Outcome outcome = Outcome::kFailed;
  bool has_pos = false;  // pos is set: a line of a followed file
  int64_t bytes = 0;     // the line's length, as handed in
  LinePosition pos;
};

// A LineSink that also takes lines parsed elsewhere. IngestParsed has the
// effect of IngestLine on each line in turn (counting every line, ingesting
// the parsed ones with their positions), without parsing again.
class ParsedSink : public LineSink {
 public:
  virtual void IngestParsed(std::span<const ParsedLine> lines) = 0;
};

}  // namespace kestrovan::agent
