// Small byte-level text helpers shared by the parsers, classifiers and commands.
// They treat text as bytes (ASCII case folding only), like the log formats do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::text {

// ASCII white space: space, \t, \n, \v, \f, \r.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Removes leading and trailing ASCII white space. Inline: the parsers call
// it for every field of every line, and most fields have nothing to trim.
inline std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}
// Removes every leading and trailing occurrence of any byte in `set`.
std::string_view Trim(std::string_view s, std::string_view set);

// ASCII lower/upper-casing; other bytes are copied unchanged.
constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr unsigned char ToLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
std::string ToLower(std::string_view s);
void ToLowerInPlace(std::string& s);
void AssignUpper(std::string& out, std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Decimal readers for whole texts: no surrounding white space, nothing after
// the number. Return nullopt when the text is not such a number or overflows.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<double> ParseDouble(std::string_view s);

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
size_t CodePoints(std::string_view s);

// Lowercase hexadecimal digits by value: kHexDigits[10] is 'a'.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of one hexadecimal digit of either case, -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Appends each byte of `bytes` as two lowercase hexadecimal digits.
void AppendHex(std::string& out, std::string_view bytes);

}  // namespace kestrovan::text
