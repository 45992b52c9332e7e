/*
 * Writes JSON strings and numbers in one fixed form. AppendJSONString scans the bytes and keeps
 * plain ASCII and well-formed UTF-8 in a pending run, which it copies with a single append. It
 * escapes only the bytes that need it, flushing the pending run first. The number writers format
 * with std::to_chars into a stack buffer and append the result. JSONString wraps the string writer
 * for callers that want a new string.
 */
#include "base/json_text.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "base/utf8.h"

namespace kestrovan::text {
namespace {

void AppendEscapedByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Room for the unchanged text plus two quotes; escapes can still make the string grow.
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      // Bytes that pass this test stay in the pending run [start, i) and are copied later in one
      // append.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      // The pending run is flushed before the escape so the output keeps the input's order.
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendEscapedByte(out, c);
          break;
      }
      // The escaped byte is excluded from the next run, which starts just after it.
      start = ++i;
      continue;
    }
    const size_t len = utf8::SequenceLength(s, i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // Other well-formed sequences stay in the run, and i skips their whole length.
      out.append(s.data() + start, i - start);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

void AppendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero and magnitudes in [1e-6, 1e21) use fixed notation; 1e21 itself and 5e-7 use scientific.
  const bool fixed = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           fixed ? std::chars_format::fixed : std::chars_format::scientific);
  char* end = res.ptr;
  if (!fixed) {
    // Exponents carry no padding zero: 1e-07 is written 1e-7.
    const size_t len = static_cast<size_t>(end - buf);
    // Scientific to_chars writes at least two exponent digits, as in "1e-07". A match on 'e', '-',
    // '0' in the last four bytes drops that zero to give "1e-7". "1e+21" and "1e-300" do not
    // match.
    if (len >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  out.append(buf, end);
}

void AppendJSONInt(std::string& out, int64_t v) {
  // 24 bytes hold the longest int64, "-9223372036854775808" (20 chars).
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendJSONUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace kestrovan::text
