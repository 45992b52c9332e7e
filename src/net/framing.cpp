/*
 * Splits a syslog byte stream into messages that are either octet-counted ("LEN SP MSG") or
 * newline-terminated, whatever the read boundaries. Feed runs a state machine over each chunk,
 * keeping partial data in pending_ and the expected length in want_ between calls. A complete
 * message goes to emit as a view into the chunk when it arrived whole, or into pending_ otherwise.
 * Messages longer than max_ are counted in oversized_ and skipped. Finish ends a stream, flushing
 * an unterminated line.
 */
#include "net/framing.h"

#include <algorithm>
#include <cstring>

namespace kestrovan::net {
namespace {

// A count has at most this many digits (10^9 bytes is far past any limit).
constexpr size_t kMaxCountDigits = 10;

// Characters below '0' wrap to large unsigned values, so one comparison checks both ends of the
// range.
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

inline std::string_view dropCR(std::string_view m) {
  // One trailing CR is dropped, so CRLF-terminated lines emit without it.
  if (!m.empty() && m.back() == '\r') m.remove_suffix(1);
  return m;
}

}  // namespace

void StreamFramer::emitLine(std::string_view tail, Emit emit) {
  // The whole line is in this chunk, so it is emitted without copying.
  if (pending_.empty()) {
    emit(dropCR(tail));
    return;
  }
  // The line's start is already buffered; the rest is appended and the joined text emitted.
  pending_.append(tail);
  emit(dropCR(pending_));
  pending_.clear();
}

void StreamFramer::Feed(std::string_view data, Emit emit) {
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    switch (state_) {
      case State::kStart: {
        while (p < end && (*p == '\n' || *p == '\r' || *p == '\0')) ++p;
        if (p == end) return;
        // Only 1-9 can start a count; text starting with '0' is read as a line.
        if (isDigit(*p) && *p != '0') {
          state_ = State::kCount;
          want_ = 0;
        } else {
          state_ = State::kLine;
        }
        break;
      }
      case State::kCount: {
        // The digits also go to pending_: should no space follow them, they
        // begin a newline-framed message.
        while (p < end && isDigit(*p) && pending_.size() < kMaxCountDigits) {
          want_ = want_ * 10 + static_cast<size_t>(*p - '0');
          pending_.push_back(*p++);
        }
        if (p == end) return;
        // "12 hello world!" takes 12 as the length and then emits the next 12 bytes. "123abc"
        // continues as a line with "123" already buffered.
        if (*p == ' ' && !pending_.empty()) {
          ++p;
          pending_.clear();
          // An oversized count skips exactly want_ body bytes, so framing resumes right after that
          // message.
          if (want_ > max_) {
            ++oversized_;
            state_ = State::kSkipOctets;
          } else {
            state_ = want_ == 0 ? State::kStart : State::kOctets;
          }
        } else {
          state_ = State::kLine;  // not a count: a line that starts with digits
        }
        break;
      }
      case State::kOctets: {
        const size_t avail = static_cast<size_t>(end - p);
        // The body is complete in this chunk with nothing buffered, so it is emitted as a view of
        // data.
        if (pending_.empty() && avail >= want_) {
          emit(std::string_view(p, want_));
          p += want_;
          state_ = State::kStart;
          break;
        }
        // Otherwise buffer up to what is still missing; want_ - pending_.size() never underflows,
        // because pending_ never exceeds want_.
        const size_t take = std::min(avail, want_ - pending_.size());
        pending_.append(p, take);
        p += take;
        if (pending_.size() == want_) {
          emit(pending_);
          pending_.clear();
          state_ = State::kStart;
        }
        break;
      }
      case State::kLine: {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) {
          // With no newline yet, a line that would pass max_ is dropped and counted once, and the
          // rest up to the next newline is skipped.
          if (pending_.size() + static_cast<size_t>(end - p) > max_) {
            ++oversized_;
            pending_.clear();
            state_ = State::kSkipLine;
          } else {
            pending_.append(p, static_cast<size_t>(end - p));
          }
          return;
        }
        // The newline is not counted toward max_, but a trailing CR is.
        if (pending_.size() + static_cast<size_t>(nl - p) > max_) {
          ++oversized_;
          pending_.clear();
        } else {
          emitLine(std::string_view(p, static_cast<size_t>(nl - p)), emit);
        }
        p = nl + 1;
        state_ = State::kStart;
        break;
      }
      case State::kSkipOctets: {
        // want_ counts down across calls, so a skipped body may span many chunks.
        const size_t take = std::min(static_cast<size_t>(end - p), want_);
        p += take;
        want_ -= take;
        if (want_ == 0) state_ = State::kStart;
        break;
      }
      case State::kSkipLine: {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) return;
        p = nl + 1;
        state_ = State::kStart;
        break;
      }
    }
  }
}

bool StreamFramer::Finish(Emit emit) {
  bool cut = false;
  switch (state_) {
    case State::kLine:
    case State::kCount:  // digits and nothing after them: a line
      // Buffered digits or an unterminated line are emitted as a line, so "42" at end of stream is
      // a message.
      if (!pending_.empty()) emitLine({}, emit);
      break;
    case State::kOctets:
    case State::kSkipOctets:
      // A partly received counted message is dropped, and the return value reports it as cut.
      cut = true;
      break;
    case State::kStart:
    case State::kSkipLine:
      break;
  }
  // State is reset, so the framer can take a new stream.
  pending_.clear();
  state_ = State::kStart;
  want_ = 0;
  return cut;
}

}  // namespace kestrovan::net
