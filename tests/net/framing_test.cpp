/*
 * Tests `StreamFramer` on the two stream framings, octet-counted ("N " then N bytes) and
 * newline-terminated, mixed in one stream. Each case is fed as two reads split at every possible
 * point, then finished. The test checks the messages, whether the stream ended inside a counted
 * message, and how many messages were too long.
 */
#include "net/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovan::net {
namespace {

using Messages = std::vector<std::string>;

// Collects one run: what the framer emitted, what `Finish` returned, and the oversized count.
struct Framed {
  Messages messages;
  bool cut = false;
  int64_t oversized = 0;
};

// The stream fed in two reads, split at `at`, then finished.
Framed frame(const std::string& stream, size_t at, size_t max = 64) {
  // The 64-byte limit makes the 80-character `long_line` oversized, while the short messages stay
  // within bounds.
  StreamFramer f(max);
  Framed out;
  const auto emit = [&](std::string_view m) { out.messages.emplace_back(m); };
  f.Feed(std::string_view(stream).substr(0, at), emit);
  f.Feed(std::string_view(stream).substr(at), emit);
  // `Finish` emits an unterminated last line and returns true only when a counted message was cut
  // short, as in "10 abc".
  out.cut = f.Finish(emit);
  out.oversized = f.Oversized();
  return out;
}

TEST(StreamFramer, BothFramingsAtEverySplit) {
  const std::string long_line(80, 'x');
  struct Case {
    std::string name;
    std::string stream;
    Messages want;
    bool cut = false;
    // An oversized message is skipped whole and counted once; framing resumes after it, so "2 ok"
    // still arrives.
    int64_t oversized = 0;
  } cases[] = {
      {"octet counted", "5 hello3 abc", {"hello", "abc"}},
      {"octet counted with newlines between", "5 hello\n\n3 abc\r\n", {"hello", "abc"}},
      {"a counted message holds newlines", "7 a\nb\r\ncd", {"a\nb\r\ncd"}},
      {"newline framed", "<13>one\n<13>two\r\n", {"<13>one", "<13>two"}},
      {"last line without a newline", "<13>one\n<13>two", {"<13>one", "<13>two"}},
      {"mixed", "4 <1>a<2>b\n3 <3>", {"<1>a", "<2>b", "<3>"}},
      {"digits without a space are a line", "192.0.2.1 - -\n", {"192.0.2.1 - -"}},
      {"digits alone at the end are a line", "12345", {"12345"}},
      {"a leading zero is no count", "0 x\n", {"0 x"}},
      {"stray NULs",
       std::string("\0\0"
                   "2 ab",
                   6),
       {"ab"}},
      {"cut short", "10 abc", {}, true},
      {"too long, counted", "100 " + std::string(100, 'y') + "2 ok", {"ok"}, false, 1},
      {"too long, a line", long_line + "\nok\n", {"ok"}, false, 1},
      {"too long, a line never ended", long_line + long_line, {}, false, 1},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    // The split runs from 0 to the full size inclusive, so an empty first or second read is also
    // tried. "5 hello3 abc" (12 bytes), for example, is tried at 13 splits.
    for (size_t at = 0; at <= c.stream.size(); ++at) {
      const Framed got = frame(c.stream, at);
      ASSERT_EQ(got.messages, c.want) << c.name << ", split at " << at;
      EXPECT_EQ(got.cut, c.cut) << c.name << ", split at " << at;
      EXPECT_EQ(got.oversized, c.oversized) << c.name << ", split at " << at;
    }
  }
}

// Byte by byte, a long stream of both framings gives every message.
TEST(StreamFramer, ByteByByte) {
  std::string stream;
  Messages want;
  for (int i = 0; i < 200; ++i) {
    const std::string m = "<190>Dec 18 00:15:00 web1 nginx: line " + std::to_string(i);
    want.push_back(m);
    // Odd i are octet-counted and even i are newline-terminated, so the framing switches at every
    // message.
    stream += i % 2 ? std::to_string(m.size()) + " " + m : m + "\n";
  }
  StreamFramer f;
  Messages got;
  for (char c : stream)
    f.Feed(std::string_view(&c, 1), [&](std::string_view m) { got.emplace_back(m); });
  // All 200 messages were complete, so nothing may be reported as cut.
  EXPECT_FALSE(f.Finish([&](std::string_view m) { got.emplace_back(m); }));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kestrovan::net
