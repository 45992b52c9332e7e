/*
 * Checks UTF-8 validation and repair against one table of named cases. Each case gives the input,
 * whether Valid accepts it, and the text Sanitize must return. Every case is also appended after
 * existing text with AppendSanitized, and the sanitized text is run through Valid again. In the
 * invalid cases each rejected byte becomes one U+FFFD, while a valid sequence that follows a bad
 * byte is kept intact.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrovan::utf8 {
namespace {

// The three-byte encoding of the replacement character; expected outputs repeat it once per
// rejected byte.
const std::string kRep = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  const char* name;
  std::string in;
  bool valid;
  std::string sanitized;  // what Sanitize gives
};

// The valid cases include the lowest code point of each sequence length (U+0080, U+0800, U+10000),
// the two code points on either side of the surrogate range and the highest, U+10FFFF. The invalid
// cases give an overlong, surrogate or out-of-range counterpart for these boundaries.
const Case kCases[] = {
    {"empty", "", true, ""},
    {"ascii", "GET /a?b=c HTTP/1.1", true, "GET /a?b=c HTTP/1.1"},
    {"nul and controls", std::string("a\0b\x7f", 4), true, std::string("a\0b\x7f", 4)},
    {"two bytes", "caf\xC3\xA9", true, "caf\xC3\xA9"},
    {"U+0080", "\xC2\x80", true, "\xC2\x80"},
    {"three bytes", "\xE4\xB8\xAD\xE6\x96\x87", true, "\xE4\xB8\xAD\xE6\x96\x87"},
    {"U+0800", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
    {"U+D7FF", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
    {"U+E000", "\xEE\x80\x80", true, "\xEE\x80\x80"},
    {"U+FFFD itself", "\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
    {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    {"U+10000", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    // Overlong forms.
    {"overlong C0", "\xC0\xAF", false, kRep + kRep},
    {"overlong C1", "\xC1\xBF", false, kRep + kRep},
    {"overlong E0", "\xE0\x80\xAF", false, kRep + kRep + kRep},
    {"overlong E0 9F", "\xE0\x9F\xBF", false, kRep + kRep + kRep},
    {"overlong F0", "\xF0\x80\x80\xAF", false, kRep + kRep + kRep + kRep},
    {"overlong F0 8F", "\xF0\x8F\xBF\xBF", false, kRep + kRep + kRep + kRep},
    // Surrogates.
    {"surrogate D800", "\xED\xA0\x80", false, kRep + kRep + kRep},
    {"surrogate DFFF", "\xED\xBF\xBF", false, kRep + kRep + kRep},
    // Past U+10FFFF and bytes that never lead.
    {"past 10FFFF", "\xF4\x90\x80\x80", false, kRep + kRep + kRep + kRep},
    {"F5", "\xF5\x80\x80\x80", false, kRep + kRep + kRep + kRep},
    {"FF",
     "a\xFF"
     "b",
     false, "a" + kRep + "b"},
    {"stray continuation",
     "a\x80"
     "b",
     false, "a" + kRep + "b"},
    // Truncated sequences: at the end, and followed by ASCII.
    {"truncated 2 at end", "a\xC3", false, "a" + kRep},
    {"truncated 3 at end", "a\xE4\xB8", false, "a" + kRep + kRep},
    {"truncated 4 at end", "a\xF0\x9F\x98", false, "a" + kRep + kRep + kRep},
    {"truncated before ascii", "\xE4\xB8z", false, kRep + kRep + "z"},
    {"lead then lead", "\xC3\xC3\xA9", false, kRep + "\xC3\xA9"},
    {"valid after invalid", "\xFF\xE4\xB8\xAD", false, kRep + "\xE4\xB8\xAD"},
};

TEST(Utf8, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Valid(c.in), c.valid) << c.name;
    EXPECT_EQ(Sanitize(c.in), c.sanitized) << c.name;
    // Whatever the input, sanitizing must yield text that Valid accepts.
    EXPECT_TRUE(Valid(Sanitize(c.in))) << c.name;
    std::string out = "prefix:";
    AppendSanitized(out, c.in);
    // AppendSanitized must keep the existing prefix and add exactly what Sanitize returns.
    EXPECT_EQ(out, "prefix:" + c.sanitized) << c.name;
  }
}

TEST(Utf8, SequenceLength) {
  // The second argument is a byte offset, as the "x" prefix case shows; 0 comes back for ASCII, a
  // truncated sequence and a surrogate alike, so 0 means no well-formed multi-byte sequence starts
  // there.
  EXPECT_EQ(SequenceLength("a", 0), 0u);
  EXPECT_EQ(SequenceLength("x\xC3\xA9", 1), 2u);
  EXPECT_EQ(SequenceLength("\xE4\xB8\xAD", 0), 3u);
  EXPECT_EQ(SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
  EXPECT_EQ(SequenceLength("\xF0\x9F\x98", 0), 0u);
  EXPECT_EQ(SequenceLength("\xED\xA0\x80", 0), 0u);
}

}  // namespace
}  // namespace kestrovan::utf8
