// JSON access-log lines: one JSON object per request, as a web server writes
// with a JSON log format (nginx: log_format ... escape=json). Every field may
// arrive as a string, number, boolean or null (FlexStr); the client address is
// chosen from a fixed list of proxy and CDN header fields (pickRealIP).
//
// Threads: JSONLog may run on any number of threads at once. Each thread keeps
// its own decoder and padded input buffer in thread_local storage, reused line
// after line; nothing is shared. Lines longer than 64 KiB are decoded with a
// temporary decoder so one huge line does not pin memory in a thread for good.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/error.h"
#include "model/access_record.h"

namespace kestrovan::parse {

// Error texts of JSONLog (besides the decoder's own texts for malformed JSON).
// The empty-line error also carries Error::Kind::kEmptyLine.
inline constexpr std::string_view kErrEmptyLine = "空行";
inline constexpr std::string_view kErrNotJSON = "不是 JSON";

// A tolerant text value. Decoding a JSON value into it: null gives the empty
// text, a string its decoded text, anything else (number, true, false, object,
// array) the raw JSON text of the value as the line holds it ("200", "true").
// A FlexStr views text it does not own; JSONLog's views live until the thread
// parses its next JSON line.
struct FlexStr {
  std::string_view text;

  std::string_view String() const { return text; }
  // Trimmed; "" and "-" give 0; a decimal integer, else a decimal number
  // truncated toward zero; else 0 (also for values beyond 64 bits).
  int64_t Int64() const;
  // Trimmed; "" and "-" give 0; a finite decimal number, else 0.
  double Float64() const;
  // Trimmed, any letter case: true exactly for "1", "true", "yes" and "on".
  bool Bool() const;
};

// The client address chosen by pickRealIP; `addr` views one of its arguments.
struct RealIP {
  std::string_view addr;
  bool from_candidate = false;  // addr came from a proxy or CDN field

  friend bool operator==(const RealIP&, const RealIP&) = default;
};

// The first usable candidate, in order: trimmed, skipped when empty or "-",
// cut before the first comma (a forwarded-for list) and trimmed again, with
// leading and trailing '[' and ']' removed. None: the trimmed remote address.
RealIP pickRealIP(std::string_view remote_addr, std::span<const std::string_view> candidates);

// The first non-empty text, or empty.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts);

// Parses one JSON line into `out`, which the caller owns and may reuse for
// every line (its strings keep their capacity). Errors: kErrEmptyLine (kind
// kEmptyLine) for a blank line, kErrNotJSON when the trimmed line does not
// start with '{', otherwise the decoder's message when the text is not exactly
// one well-formed JSON object. On error `out` is left cleared.
//
// Keys match the known field names exactly or else ignoring ASCII letter
// case; a repeated key's last value counts; unknown keys are ignored (their
// values must still be well-formed). Invalid UTF-8 inside strings does not
// fail the line: each invalid byte reads as U+FFFD, as nginx passes non-ASCII
// bytes through raw. Source is "socket".
Status JSONLog(std::string_view line, model::AccessRecord& out);

// Convenience form returning a fresh record (allocates per call).
Result<model::AccessRecord> JSONLog(std::string_view line);

}  // namespace kestrovan::parse
