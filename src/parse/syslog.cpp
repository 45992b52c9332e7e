// SplitSyslog: a cursor over the header's fields, each reader consuming what
// it recognises and leaving the text as it was when it does not.
#include "parse/syslog.h"

#include <cstring>

namespace kestrovan::parse {
namespace {

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// The bytes of a header field: RFC 5424's printable US-ASCII, and, as
// senders write non-ASCII host names and tags raw, any byte above it.
inline bool isPrintUS(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > ' ' && u != 0x7f;
}

// "<PRI>": one to three digits without a leading zero (except "<0>"), at
// most 191.
bool readPri(std::string_view& s, int& pri) {
  if (s.size() < 3 || s[0] != '<') return false;
  size_t i = 1;
  int v = 0;
  while (i < s.size() && i <= 3 && isDigit(s[i])) v = v * 10 + (s[i++] - '0');
  const size_t digits = i - 1;
  if (digits == 0 || i >= s.size() || s[i] != '>' || v > 191) return false;
  if (digits > 1 && s[1] == '0') return false;
  pri = v;
  s.remove_prefix(i + 1);
  return true;
}

// Exactly `n` digits at s[at..].
bool digitsAt(std::string_view s, size_t at, size_t n) {
  if (s.size() < at + n) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!isDigit(s[i])) return false;
  return true;
}

bool isMonth(std::string_view s) {
  static constexpr char kNames[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  if (s.size() < 3) return false;
  char l[3];
  for (int i = 0; i < 3; ++i) l[i] = static_cast<char>(s[i] | 0x20);
  for (int m = 0; m < 12; ++m)
    if (std::memcmp(kNames + 3 * m, l, 3) == 0) return true;
  return false;
}

// "Mmm dd hh:mm:ss " (the day padded with a space or a zero).
bool skipBSDTime(std::string_view& s) {
  if (s.size() < 16 || !isMonth(s) || s[3] != ' ') return false;
  if (!(s[4] == ' ' || isDigit(s[4])) || !isDigit(s[5]) || s[6] != ' ') return false;
  if (!digitsAt(s, 7, 2) || s[9] != ':' || !digitsAt(s, 10, 2) || s[12] != ':' ||
      !digitsAt(s, 13, 2) || s[15] != ' ')
    return false;
  s.remove_prefix(16);
  return true;
}

// An RFC 3339 time ("2026-12-18T00:15:00.123+00:00", "...Z") and the space
// after it. Past the date and the 'T' only its character set is checked:
// the time itself is not used.
bool skipISOTime(std::string_view& s) {
  if (!digitsAt(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2) || s[7] != '-' ||
      !digitsAt(s, 8, 2) || (s[10] != 'T' && s[10] != 't'))
    return false;
  constexpr size_t kLongest = 40;
  size_t i = 11;
  while (i < s.size() && i < kLongest && s[i] != ' ') {
    const char c = s[i];
    if (!(isDigit(c) || c == ':' || c == '.' || c == '+' || c == '-' || c == 'Z' || c == 'z'))
      return false;
    ++i;
  }
  if (i >= s.size() || s[i] != ' ') return false;
  s.remove_prefix(i + 1);
  return true;
}

// The next word (up to a space or the end), at most `longest` bytes of
// printable ASCII; consumes it and the one space after it.
bool readField(std::string_view& s, size_t longest, std::string_view& word) {
  size_t i = 0;
  while (i < s.size() && s[i] != ' ') {
    if (!isPrintUS(s[i]) || i >= longest) return false;
    ++i;
  }
  if (i == 0) return false;
  word = s.substr(0, i);
  s.remove_prefix(i < s.size() ? i + 1 : i);
  return true;
}

// "NAME:" or "NAME[PID]:" at the start of `s`, followed by a space, the end,
// or (glued to the colon) a JSON object; NAME has no ':' '[' or space. On
// success consumes it and one space after it.
bool readTag(std::string_view& s, std::string_view& tag) {
  size_t i = 0;
  while (i < s.size() && i <= kMaxSyslogTag && isPrintUS(s[i]) && s[i] != ':' && s[i] != '[') ++i;
  if (i == 0 || i > kMaxSyslogTag || i >= s.size()) return false;
  const std::string_view name = s.substr(0, i);
  if (s[i] == '[') {
    const size_t close = s.find(']', i);
    if (close == std::string_view::npos || close - i > 24) return false;
    for (size_t k = i + 1; k < close; ++k)
      if (!isPrintUS(s[k])) return false;
    i = close + 1;
    if (i >= s.size() || s[i] != ':') return false;
  } else if (s[i] != ':') {
    return false;
  }
  ++i;  // the colon
  if (i < s.size() && s[i] != ' ' && s[i] != '{') return false;
  if (i < s.size() && s[i] == ' ') ++i;
  tag = name;
  s.remove_prefix(i);
  return true;
}

// RFC 5424's STRUCTURED-DATA: "-" or one or more "[ID PARAM="VALUE" ...]",
// where a VALUE may hold '\"', '\\' and '\]'. Consumes it.
bool skipStructuredData(std::string_view& s) {
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    return true;
  }
  size_t i = 0;
  if (s.empty() || s[0] != '[') return false;
  while (i < s.size() && s[i] == '[') {
    ++i;
    bool quoted = false;
    for (;;) {
      if (i >= s.size()) return false;
      const char c = s[i++];
      if (quoted) {
        if (c == '\\' && i < s.size()) {
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ']') {
        break;
      }
    }
  }
  s.remove_prefix(i);
  return true;
}

inline std::string_view nilToEmpty(std::string_view v) { return v == "-" ? std::string_view() : v; }

// What follows "<PRI>VERSION " of an RFC 5424 message.
bool split5424(std::string_view s, SyslogMessage& out) {
  std::string_view time, host, app, proc, msgid;
  if (!readField(s, 64, time) || !readField(s, 255, host) || !readField(s, 48, app) ||
      !readField(s, 128, proc) || !readField(s, 32, msgid))
    return false;
  if (!skipStructuredData(s)) return false;
  if (!s.empty()) {
    if (s[0] != ' ') return false;
    s.remove_prefix(1);
  }
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  out.version = 1;
  out.hostname = nilToEmpty(host);
  out.tag = nilToEmpty(app);
  out.msg = s;
  return true;
}

// What follows the timestamp of an RFC 3164 header: [HOSTNAME SP]TAG or
// HOSTNAME SP and no tag. False when `need_tag` and no tag is there.
bool splitHostAndTag(std::string_view s, SyslogMessage& out, bool need_tag) {
  std::string_view tag;
  if (readTag(s, tag)) {  // no host name (nginx's "nohostname")
    out.tag = tag;
    out.msg = s;
    return true;
  }
  std::string_view rest = s;
  std::string_view host;
  if (!readField(rest, 255, host)) {
    if (need_tag) return false;
    out.msg = s;
    return true;
  }
  if (readTag(rest, tag)) {
    out.hostname = host;
    out.tag = tag;
    out.msg = rest;
    return true;
  }
  if (need_tag) return false;
  out.hostname = host;
  out.msg = rest;
  return true;
}

}  // namespace

bool SplitSyslog(std::string_view line, SyslogMessage& out) {
  out = {};
  std::string_view s = line;
  int pri = -1;
  if (readPri(s, pri)) {
    // "<PRI>1 ": a version (one or two digits, not zero) and a space.
    if (s.size() >= 2 && isDigit(s[0]) && s[0] != '0' &&
        (s[1] == ' ' || (isDigit(s[1]) && s.size() >= 3 && s[2] == ' '))) {
      SyslogMessage m;
      m.priority = pri;
      if (split5424(s.substr(s[1] == ' ' ? 2 : 3), m)) {
        out = m;
        return true;
      }
    }
    out.priority = pri;
    if (!skipBSDTime(s) && !skipISOTime(s)) {
      // No timestamp: RFC 3164 takes the rest as the message; a tag may
      // still lead it.
      std::string_view tag;
      if (readTag(s, tag)) out.tag = tag;
      out.msg = s;
      return true;
    }
    return splitHostAndTag(s, out, /*need_tag=*/false);
  }
  if (!skipBSDTime(s) && !skipISOTime(s)) return false;
  if (!splitHostAndTag(s, out, /*need_tag=*/true)) {
    out = {};
    return false;
  }
  return true;
}

}  // namespace kestrovan::parse
