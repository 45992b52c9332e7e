// LineSplitter: turns a byte stream, handed over in chunks, into lines for a
// LineSink. It is the line reading shared by the file replay and the follower.
//
// Lines end at '\n'; a '\r' right before the '\n' is removed. A line that lies
// wholly inside one chunk goes to the sink as a view into that chunk (no copy);
// only a line that spans chunks is assembled in the splitter's line buffer,
// which starts at kInitialLineBuffer bytes and doubles as needed up to
// kMaxLineBuffer. The longest line accepted is kMaxLine bytes (counted before
// the '\r' is removed, without the '\n'), also for an unterminated last piece.
//
// A view handed to IngestLine is valid only during that call.
// Not thread-safe: one splitter per reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/sink.h"
#include "base/error.h"

namespace kestrovan::agent {

class LineSplitter {
 public:
  static constexpr size_t kInitialLineBuffer = 65536;
  static constexpr size_t kMaxLineBuffer = 4194304;
  static constexpr size_t kMaxLine = kMaxLineBuffer - 1;

  // What to do with a line longer than kMaxLine.
  enum class TooLong {
    kFail,  // Feed returns an error (a replayed file fails)
    kSkip,  // the line is discarded up to its '\n' and counted in skipped()
  };

  explicit LineSplitter(TooLong policy = TooLong::kFail) : policy_(policy) {}
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // Hands every line completed by `chunk` to the sink, in order, and keeps an
  // unterminated rest for the next call. Returns the number of lines handed
  // over, or (policy kFail) an error naming `what` when a line is too long;
  // the lines before it have then been handed over. With `at` (the source
  // and the stream position of the chunk's first byte), each line goes to
  // the sink with its position (LinePosition::end just past its '\n').
  Result<int64_t> Feed(std::string_view chunk, LineSink& sink, std::string_view what,
                       const LinePosition* at = nullptr);

  // Hands the unterminated rest, if any, to the sink as a last line and
  // forgets it. Returns whether a line was handed over. A rest that is being
  // skipped as too long is dropped. With `at`, the line goes with that
  // position (the end of the stream).
  bool Finish(LineSink& sink, const LinePosition* at = nullptr);

  // Bytes fed since the end of the last complete (or skipped) line: the
  // unterminated rest. Stream position minus held() is the position just
  // after the last line handed over.
  int64_t held() const { return held_; }
  // Lines discarded as too long (policy kSkip).
  int64_t skipped() const { return skipped_; }

  // Forgets the unterminated rest (a new stream starts).
  void Reset();

 private:
  void Append(const char* p, size_t n);

  TooLong policy_;
  std::string line_;       // the unterminated rest, when not skipping
  int64_t held_ = 0;       // bytes since the last line end (line_.size() unless skipping)
  bool skipping_ = false;  // discarding a too-long line until its '\n'
  int64_t skipped_ = 0;
};

}  // namespace kestrovan::agent
