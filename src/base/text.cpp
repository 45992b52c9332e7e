/*
 * Byte-level helpers: ASCII-only case folding, trimming by a byte set, whole-text number parsing,
 * UTF-8 code point counting and hex output. Bytes outside ASCII pass through unchanged.
 */
#include "base/text.h"

#include <charconv>
#include <cstring>

namespace kestrovan::text {
namespace {
constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

std::string_view Trim(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  // When s is empty or every byte is in set, the result is an empty view.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  ToLowerInPlace(out);
  return out;
}

void ToLowerInPlace(std::string& s) {
  for (char& c : s) c = ToLower(c);
}

void AssignUpper(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& c : out) c = Upper(c);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars does not accept a leading '+', so it is skipped here. "+-5" and a lone "+" are
  // refused, so the sign cannot be doubled.
  if (*b == '+') {  // an explicit plus sign is accepted, as strconv-style readers do
    ++b;
    if (b == e || *b == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // ec catches overflow ("9223372036854775808" fails), and p != e rejects trailing text such as
  // "12a".
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-') return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx): "é" (C3 A9) counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void AppendHex(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (const unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
}

}  // namespace kestrovan::text
