// Small byte-level text helpers shared by the parsers, classifiers and commands.
// They treat text as bytes (ASCII case folding only), like the log formats do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::text {

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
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

}  // namespace kestrovan::text
