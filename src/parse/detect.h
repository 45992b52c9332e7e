// Line auto-detection: which parser takes a log line. A source may mix
// formats (a socket receives nginx's JSON lines behind a syslog header next
// to plain text lines), so "auto" decides line by line from the first bytes;
// the forced formats skip the guess.
//
// Threads: pure functions over the caller's record; any number of threads at
// once (the parsers keep their scratch per thread).
#pragma once

#include <string_view>

#include "base/error.h"
#include "model/access_record.h"

namespace kestrovan::parse {

enum class LineFormat {
  kAuto,      // JSON when the line starts with '{' or has a JSON object after a prefix
  kJSON,      // JSONLog only
  kCombined,  // Combined only
};

// "json" and "combined" name their format; anything else (normally "auto")
// means kAuto.
LineFormat LineFormatOf(std::string_view name);

// Parses one line into `rec` (reused by the caller): trims it; a syslog
// header (parse/syslog.h) is taken off first and the line behind it parsed
// alone, Source becoming "socket" or "socket:<tag>". kJSON and kCombined use
// that parser; kAuto takes a line starting with '{' as JSON, then a JSON
// object after some other prefix (Source "socket:<last word before the
// colon>"), else the text format. A blank line (or a syslog message with
// nothing behind its header) fails with the empty-line error
// (Error::Kind::kEmptyLine). On any failure `rec` is left cleared.
Status ParseLine(std::string_view text, LineFormat format, model::AccessRecord& rec);

// The syslog tag of a prefix such as "<190>Dec 15 10:00:00 web1 nginx:"
// ("nginx"): the last word before the last colon; empty when there is none.
// A view into `prefix`.
std::string_view SyslogTag(std::string_view prefix);

}  // namespace kestrovan::parse
