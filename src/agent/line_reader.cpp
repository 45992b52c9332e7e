/*
 * Splits a byte stream fed in chunks into lines. Feed finds each '\n' with memchr and passes a
 * line lying wholly in the chunk as a view into it; a piece that spans chunks is copied into
 * line_. Finish hands over the leftover piece at stream end, and Reset discards it. held_ counts
 * bytes since the last line end even while skipping_, so the length check also covers bytes
 * already dropped.
 */
#include "agent/line_reader.h"

#include <cstring>

#include <fmt/format.h>

namespace kestrovan::agent {
namespace {

// Only one trailing '\r' is removed: "a\r\r" keeps one.
std::string_view DropCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

Error TooLongError(std::string_view what) {
  return Error(fmt::format("{}: 行过长（超过 {} 字节）", what, LineSplitter::kMaxLine));
}

}  // namespace

void LineSplitter::Append(const char* p, size_t n) {
  const size_t need = line_.size() + n;
  if (need > line_.capacity()) {
    // Example: capacity below 65536 and need 70000 gives 65536, then 131072. Callers keep need at
    // most kMaxLine, so the kMaxLineBuffer cap still fits.
    size_t cap = line_.capacity() < kInitialLineBuffer ? kInitialLineBuffer : line_.capacity();
    while (cap < need) cap *= 2;
    if (cap > kMaxLineBuffer) cap = kMaxLineBuffer;
    line_.reserve(cap);
  }
  line_.append(p, n);
}

Result<int64_t> LineSplitter::Feed(std::string_view chunk, LineSink& sink, std::string_view what,
                                   const LinePosition* at) {
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  int64_t lines = 0;
  // Hands a line on, with its position when the stream has one.
  const auto ingest = [&](std::string_view line, const char* nl) {
    if (at == nullptr) return sink.IngestLine(line);
    LinePosition pos = *at;
    // Example: at->end 1000 with '\n' at chunk index 9 gives end 1010, just past the '\n'.
    pos.end = at->end + (nl + 1 - chunk.data());
    sink.IngestLine(line, pos);
  };
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) break;
    const size_t piece = static_cast<size_t>(nl - p);
    const size_t total = static_cast<size_t>(held_) + piece;
    // The '\n' ends the line being skipped, and its last piece is dropped unchecked.
    if (skipping_) {
      skipping_ = false;
      ++skipped_;
    } else if (total > kMaxLine) {
      if (policy_ == TooLong::kFail) return Fail(TooLongError(what));
      line_.clear();
      ++skipped_;
    } else if (held_ == 0) {
      ingest(DropCR(std::string_view(p, piece)), nl);
      ++lines;
    } else {
      Append(p, piece);
      ingest(DropCR(line_), nl);
      line_.clear();
      ++lines;
    }
    held_ = 0;
    p = nl + 1;
  }
  // The unterminated rest waits for its continuation.
  const size_t rest = static_cast<size_t>(end - p);
  if (rest == 0) return lines;
  // Example: 4194300 held plus a 10-byte rest exceeds kMaxLine, so with kSkip the buffer is
  // dropped and skipping starts.
  if (!skipping_ && static_cast<size_t>(held_) + rest > kMaxLine) {
    if (policy_ == TooLong::kFail) return Fail(TooLongError(what));
    skipping_ = true;
    line_.clear();
  }
  if (!skipping_) Append(p, rest);
  held_ += static_cast<int64_t>(rest);
  return lines;
}

bool LineSplitter::Finish(LineSink& sink, const LinePosition* at) {
  // A rest being skipped is not handed over but still counts once in skipped_.
  const bool had = held_ > 0 && !skipping_;
  if (had && at != nullptr) {
    sink.IngestLine(DropCR(line_), *at);
  } else if (had) {
    sink.IngestLine(DropCR(line_));
  }
  if (skipping_) ++skipped_;
  Reset();
  return had;
}

void LineSplitter::Reset() {
  line_.clear();
  held_ = 0;
  skipping_ = false;
}

}  // namespace kestrovan::agent
