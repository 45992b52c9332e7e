/*
 * Checks how strings and numbers are written as JSON text, comparing each case with the exact
 * output. Strings escape quotes, backslashes, control bytes and the HTML-sensitive characters, and
 * replace each byte of an ill-formed UTF-8 sequence with U+FFFD. Numbers are written as plain
 * decimals inside a range and in exponent form outside it, and infinity becomes null.
 */
#include "base/json_text.h"

#include <limits>

#include <gtest/gtest.h>

namespace kestrovan::text {
namespace {

TEST(JSONText, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"/var/log/nginx/access.log", R"("/var/log/nginx/access.log")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"日志\u2028x\u2029", R"("日志\u2028x\u2029")"},
      {"emoji 😀", "\"emoji 😀\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe6\x97x", R"("\ufffd\ufffdx")"},
  };
  // Bytes below 0x20 are escaped but \x7f stays raw; in the last case the two bytes of a truncated
  // sequence each get their own replacement, while the following "x" survives unchanged.
  for (const auto& c : cases) EXPECT_EQ(JSONString(c.in), c.want) << c.in;
}

TEST(JSONText, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {12345.678, "12345.678"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789.5, "123456789.5"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // The cutoffs appear in the table: 1e20 stays plain but 1e21 switches to exponent form, and 1e-6
  // stays plain but 1e-7 does not.
  for (const auto& c : cases) {
    std::string out;
    AppendJSONNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  // The lowest int64 is written as -9223372036854775807LL - 1 because the positive literal
  // 9223372036854775808 does not fit in long long.
  AppendJSONInt(out, -9223372036854775807LL - 1);
  out += ' ';
  AppendJSONUint(out, 18446744073709551615ULL);
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
}

}  // namespace
}  // namespace kestrovan::text
