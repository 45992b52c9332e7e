// The space-separated access-log format ("combined"): a tokenizer that knows
// double quotes and square brackets, a locator for the quoted request token,
// a fixed mapping of the tokens around it, and a reader for the time field.
//
// Threads: every function here may run on any number of threads at once.
// Combined keeps its token scratch in thread_local storage (one set per
// thread, reused line after line), so no state is shared and, once a thread
// has seen its longest line, parsing allocates nothing beyond what the
// caller's record strings need. Lines over 64 KiB use a temporary scratch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/access_record.h"

namespace kestrovan::parse {

// The one error text of the combined parser.
inline constexpr std::string_view kErrBadFormat = "格式不合法";

// One token of a line. `val` has the enclosing double quotes removed and
// backslash escapes (inside quotes) resolved; square brackets stay in the text.
// `quoted` is true when a closing double quote ended the token, or the line
// ended inside an open quote.
struct Token {
  std::string val;
  bool quoted = false;

  friend bool operator==(const Token&, const Token&) = default;
};

// Splits a line into tokens. Only the space byte separates tokens, and only
// outside quotes and brackets; a '[' (also inside quotes) suspends splitting
// until the next ']'. Inside quotes a backslash makes the next byte literal.
// Text glued to the front of a quote joins the quoted token. Never fails.
std::vector<Token> tokenize(std::string_view line);

// Parses one line into `out`, which the caller owns and may reuse for every
// line (its strings keep their capacity). On success every field of `out` is
// this line's; on failure (fewer than 7 tokens, no quoted token holding
// " HTTP/", or fewer than three tokens after it) the error is kErrBadFormat
// and `out` is left cleared. Fields that do not read as numbers become 0.
//
// Time: the time token right after the client address; failing that (the
// common layout has "- -" there), the first bracketed token before the request
// that reads as a time; failing that, the current time.
// RealIP: the token after the user agent with '-' trimmed; when it is a
// forwarded-for list, its first entry; when empty, RemoteAddr.
// Source is "file".
Status Combined(std::string_view line, model::AccessRecord& out);

// Convenience form returning a fresh record (allocates per call).
Result<model::AccessRecord> Combined(std::string_view line);

// Unix seconds of the time written in `text`, or 0 when it cannot be read.
// Leading and trailing '[' and ']' are ignored. Layouts, tried in order
// (month names case-insensitive; hour one or two digits; a fraction after the
// seconds is accepted and ignored):
//   10/Oct/2023:13:55:36 +0800
//   10/Oct/2023:13:55:36           (UTC)
//   2023-10-10T13:55:36+08:00      (a bare Z is not accepted)
//   2023-10-10 13:55:36            (UTC)
// Otherwise a decimal number greater than 0 is taken as Unix seconds,
// truncated toward zero. Pure calendar arithmetic; no time-zone lookups.
int64_t parseTimeField(std::string_view text);

}  // namespace kestrovan::parse
