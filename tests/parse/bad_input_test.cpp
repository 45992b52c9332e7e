// Whatever a line holds, both parsers return a record or an error: no crash,
// no hang, no exception. Also: several threads parse at once, each with its
// own record, and get exactly what one thread gets.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "parse/combined.h"
#include "parse/jsonlog.h"

namespace kestrovan::parse {
namespace {

// A full combined-format line that also carries the optional trailing fields: forwarded list,
// time, request length, an unread field and encoding. The mutation tests start from it, and its
// real_ip resolves to the first list entry, 198.51.100.7.
const std::string kText =
    R"(203.0.113.9 - - [10/Oct/2023:13:55:36 +0800] "GET /a?b=1 HTTP/1.1" 200 512 )"
    R"("https://example.com/" "Mozilla/5.0 (X11; Linux x86_64) Firefox/118.0" "198.51.100.7, 10.0.0.1" 0.012 321 - gzip)";
// A JSON line with numbers given as strings, an escaped quote, and a nested object the parser has
// to step over. Its real_ip comes from x_forwarded_for.
const std::string kJSON =
    R"({"host":"example.com","remote_addr":"10.0.0.1","x_forwarded_for":"203.0.113.7",)"
    R"("method":"GET","uri":"/a?b=1","status":200,"body_bytes_sent":"512","msec":"1700000000.5",)"
    R"("user_agent":"Mozilla/5.0 \"x\"","nested":{"a":[1,2,{"b":null}]}})";

// Parses with both parsers and checks the record invariants on success.
void Survive(std::string_view line) {
  // One record is reused by both parsers and across every call. This also checks that whatever the
  // previous parse left behind does not derail the next one.
  model::AccessRecord r;
  for (int which = 0; which < 2; ++which) {
    // A Status is truthy on success. On failure, the error must carry a non-empty message.
    Status st = which == 0 ? Combined(line, r) : JSONLog(line, r);
    if (st) {
      // On success, a set remote address implies a resolved real IP, and every record names its
      // source.
      EXPECT_TRUE(r.remote_addr.empty() || !r.real_ip.empty());
      EXPECT_FALSE(r.source.empty());
    } else {
      EXPECT_FALSE(st.error().message.empty());
    }
  }
}

TEST(BadInput, HandPicked) {
  using namespace std::string_literals;
  const std::string lines[] = {
      "",
      "\0"s,
      "\0\0\0 \0 \"\0\" [\0] \0 \0 \0 \0"s,
      "\"",
      "[",
      "]",
      "\\",
      "\"\\",
      "{",
      "}",
      "{\"",
      "{\"a\":\"\\",
      "{\"a\":\"\\u",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00\\ud800\"}",
      "{\"a\":1e999999}",
      "{\"status\":-99999999999999999999999999999}",
      "{\"a\":\"\0\"}"s,
      "{\"msec\":\"\xFF\xFF\"}",
      "\xFF\xFE\xFD",
      "{\xFF:1}",
      R"(1.2.3.4 [10/Oct/2023:13:55:36 +0800 "GET / HTTP/1.1" 200 1 "-" "ua")",
      R"(1.2.3.4 [10/Oct/2023:13:55:36 +0800] "GET / HTTP/1.1 200 1 "-" "ua)",
      R"(1.2.3.4 ]]]] [[[[ "GET / HTTP/1.1" 200 1 "-" "ua")",
      R"(1.2.3.4 - - [] "GET / HTTP/1.1" 200 1 "-" "ua" 1,2,3 nan inf -1 x -)",
      R"(1.2.3.4 - - [] " HTTP/" 99999999999999999999 -99999999999999999999 "-" "ua")",
      "1.2.3.4 - - [10/Oct/2023:13:55:36 +0800] \"GET /\xC3\x28 HTTP/1.1\" 200 1 \"\xFF\" "
      "\"\x80\x81\"",
      kText,
      kJSON,
  };
  for (const auto& l : lines) Survive(l);
}

TEST(BadInput, EveryTruncationAndByteFlip) {
  for (const std::string& good : {kText, kJSON}) {
    // Runs every prefix, from the empty string up to the whole line.
    for (size_t n = 0; n <= good.size(); ++n) Survive(std::string_view(good).substr(0, n));
    // A fixed seed makes the same mutations every run, so any failure reproduces.
    std::mt19937 rng(42);
    for (int round = 0; round < 3000; ++round) {
      std::string l = good;
      // Each round overwrites 1 to 4 positions (round % 4 + 1), which may hit the same spot twice.
      for (int k = 1 + round % 4; k > 0; --k)
        l[rng() % l.size()] = static_cast<char>("\"[]\\{}:, \0\xFF-x1"[rng() % 15]);
      Survive(l);
    }
  }
}

TEST(BadInput, HugeAndDeepLines) {
  // 4 << 20 is 4194304 bytes.
  constexpr size_t kFourMiB = 4u << 20;
  // Each single-character line pushes one path to its extreme: separators, unbalanced brackets or
  // quotes, escapes, NULs, plain text or invalid bytes.
  for (char c : {' ', '[', ']', '"', '\\', '{', '\0', 'a', '\xFF'})
    Survive(std::string(kFourMiB, c));
  std::mt19937 rng(7);
  std::string random(kFourMiB, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  Survive(random);
  // The cases are an unterminated string made only of backslashes, 4 MiB of arrays that never
  // close, and 100000 balanced levels. All must end in a result or an error.
  Survive("\"" + std::string(kFourMiB, '\\'));
  Survive("{\"a\":" + std::string(kFourMiB, '[') + "}");
  Survive("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");

  // A long but valid JSON line is read whole; a modest nesting is fine.
  const std::string agent(kFourMiB, 'u');
  auto r = JSONLog(R"({"remote_addr":"1.1.1.1","user_agent":")" + agent + "\"}");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->user_agent, agent);
  // 100 nesting levels parse while 5000 are rejected, so the depth limit lies between the two.
  EXPECT_TRUE(JSONLog("{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}"));
  EXPECT_FALSE(JSONLog("{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}"));
  // And the thread's regular decoder still works afterwards.
  EXPECT_TRUE(JSONLog(kJSON));

  // This line has no ident or user fields. The path is "/" plus 4 MiB of 'u', so its size is
  // agent.size() + 1.
  auto t = Combined(R"(1.1.1.1 [10/Oct/2023:13:55:36 +0800] "GET /)" + agent +
                    R"( HTTP/1.1" 200 1 "-" "ua")");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->path.size(), agent.size() + 1);
}

TEST(BadInput, ThreadsEachWithTheirOwnRecord) {
  // The expected records are parsed once before any thread starts. value() throws if either parse
  // failed.
  const auto want_text = Combined(kText).value();
  const auto want_json = JSONLog(kJSON).value();
  std::vector<std::thread> threads;
  // Each thread increments only its own slot, and the counts are read only after join, so no
  // locking is needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      model::AccessRecord r;
      for (int i = 0; i < 2000; ++i) {
        // (i + t) % 2 alternates the parsers and staggers the threads, so JSON and text parses run
        // at the same time.
        const bool json = (i + t) % 2 == 0;
        Status st = json ? JSONLog(kJSON, r) : Combined(kText, r);
        const auto& want = json ? want_json : want_text;
        if (!st || r.real_ip != want.real_ip || r.user_agent != want.user_agent ||
            r.path != want.path || r.time != want.time || r.status != want.status)
          ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  // Pins the reference results themselves. Otherwise a parser that is wrong in the same way on
  // every thread would still pass.
  EXPECT_EQ(want_text.real_ip, "198.51.100.7");
  EXPECT_EQ(want_json.real_ip, "203.0.113.7");
}

}  // namespace
}  // namespace kestrovan::parse
