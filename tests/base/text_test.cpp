/*
 * Covers the small text helpers against literal expectations: trimming, hex digits in both
 * directions, strict integer and double parsing, case folding and code point counting.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace kestrovan::text {
namespace {

TEST(Text, Trim) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Trim("--ref-", "-"), "ref");
  EXPECT_EQ(Trim("[[x]]", "[]"), "x");
  // Trim takes its second argument as a set of characters stripped from both ends, so a string
  // made only of those characters becomes empty.
  EXPECT_EQ(Trim("---", "-"), "");
}

TEST(Text, Hex) {
  const struct {
    char c;
    int want;
  } digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'\0', -1}};
  for (const auto& d : digits) EXPECT_EQ(HexValue(d.c), d.want) << d.c;
  // Every entry of kHexDigits must map back to its own index through HexValue.
  for (int v = 0; v < 16; ++v) EXPECT_EQ(HexValue(kHexDigits[v]), v);
  std::string out = "x=";
  AppendHex(out, std::string_view("\x00\x7f\xff\xa5", 4));
  // AppendHex writes two lowercase digits per byte, the zero byte included, after the text already
  // in out.
  EXPECT_EQ(out, "x=007fffa5");
}

TEST(Text, Numbers) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } ints[] = {{"200", 200},
              {"-5", -5},
              {"+7", 7},
              {"", std::nullopt},
              {"+-5", std::nullopt},
              {"1.5", std::nullopt},
              {" 1", std::nullopt},
              {"9223372036854775808", std::nullopt},
              {"-", std::nullopt}};
  // Parsing is strict: a leading space, a second sign, a fraction, a lone sign or one past the
  // int64 maximum each give nullopt.
  for (const auto& c : ints) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
  EXPECT_EQ(ParseDouble("0.05"), 0.05);
  EXPECT_EQ(ParseDouble("1e3"), 1000.0);
  // The whole text must be one number, so a trailing list makes the parse fail.
  EXPECT_EQ(ParseDouble("0.05, 0.1"), std::nullopt);
  EXPECT_EQ(ParseDouble("+-1"), std::nullopt);
}

TEST(Text, CaseAndCodePoints) {
  EXPECT_EQ(ToLower("Baiduspider/2.0"), "baiduspider/2.0");
  EXPECT_TRUE(EqualFold("Status", "sTATUS"));
  EXPECT_FALSE(EqualFold("status", "statu"));
  // Counts characters, not bytes: two three-byte characters count as 2, the same as "ab".
  EXPECT_EQ(CodePoints("站点"), 2u);
  EXPECT_EQ(CodePoints("ab"), 2u);
}

}  // namespace
}  // namespace kestrovan::text
