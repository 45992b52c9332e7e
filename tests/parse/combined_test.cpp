/*
 * Checks the combined-format parser at three levels. tokenize splits a line on spaces into quoted
 * and unquoted tokens and is compared with fixed cases and a reference tokenizer on random lines.
 * parseTimeField turns one time token into Unix seconds, or 0 when unreadable. Combined picks the
 * tokens by their shape and position into an AccessRecord, and ExpectRecord compares that record
 * field by field with a Want. The failure and reuse cases check that a failed or later line keeps
 * nothing from an earlier record.
 */
#include "parse/combined.h"
#include "support/reference_tokenize.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace kestrovan::parse {

// Lets gtest print tokens in failure messages as "q:" or "u:" followed by the value. It sits in
// Token's namespace so argument-dependent lookup finds it.
void PrintTo(const Token& t, std::ostream* os) { *os << (t.quoted ? "q:" : "u:") << t.val; }

namespace {

// 13:55:36 at +0800 is 05:55:36 UTC.
constexpr int64_t kOct10 = 1696917336;  // 10/Oct/2023:13:55:36 +0800

// Only the space separates tokens. Text glued before a quote joins the quoted token, and a quote
// left open runs to the end of the line. An escape still pending at the end is dropped. A '['
// inside quotes that has no matching ']' makes the text after the quote, leading space included,
// one unquoted token up to ']' or the end of the line. Inside quotes, \xHH becomes that byte,
// while a \x without two hex digits drops the backslash.
TEST(Tokenize, Rules) {
  struct Case {
    std::string line;
    std::vector<Token> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a  b", {{"a", false}, {"b", false}}},
      {"a\tb c", {{"a\tb", false}, {"c", false}}},  // only the space separates
      {R"(1.2.3.4 [10/Oct/2023:13:55:36 +0800] "GET / HTTP/1.1")",
       {{"1.2.3.4", false}, {"[10/Oct/2023:13:55:36 +0800]", false}, {"GET / HTTP/1.1", true}}},
      {R"("" x)", {{"", true}, {"x", false}}},
      {R"(ab"cd ef"gh)", {{"abcd ef", true}, {"gh", false}}},  // glued text joins the quote
      {R"("say \"hi\"" z)", {{R"(say "hi")", true}, {"z", false}}},
      {R"(a\"b c)", {{"a\\b c", true}}},  // a backslash outside quotes is plain
      {R"("x [y" z w] v)", {{"x [y", true}, {" z w]", false}, {"v", false}}},
      {R"("Mozilla [en" tail and more)", {{"Mozilla [en", true}, {" tail and more", false}}},
      {R"(a "open end)", {{"a", false}, {"open end", true}}},
      {R"(a "x\)", {{"a", false}, {"x", true}}},  // escape pending at the end
      {R"("\)", {}},
      {R"("a\x22b\x5C\xe6\x9c")", {{"a\"b\\\xe6\x9c", true}}},  // \xHH is the byte
      {R"("\x2" "\xZZ")", {{"x2", true}, {"xZZ", true}}},       // not two hex digits: literal x
      {"[a] [b c]", {{"[a]", false}, {"[b c]", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.line), c.want) << c.line;
}

TEST(Tokenize, MatchesTheRulesOnRandomLines) {
  std::mt19937 rng(1);
  // Space and quote appear twice in the alphabet, so they are drawn twice as often.
  const std::string alphabet = "  \"\"[]\\ab";
  const std::string real =
      R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0800] "GET /a?b=1 HTTP/1.1" 200 5 "-" "Mozilla/5.0 (X11) [en]" "9.9.9.9, 1.1.1.1")";
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    if (round % 2 == 0) {
      // Random lines are 0 to 59 characters long.
      const size_t len = rng() % 60;
      for (size_t k = 0; k < len; ++k) line += alphabet[rng() % alphabet.size()];
    } else {
      line = real;
      // Applies 1 to 4 replacements, because k runs from rng() % 4 down to 0.
      for (int k = rng() % 4; k >= 0; --k)
        line[rng() % line.size()] = alphabet[rng() % alphabet.size()];
    }
    ASSERT_EQ(tokenize(line), testing::ReferenceTokenize(line)) << line;
  }
}

// The brackets around a time are optional, and doubling them still parses. Month names match in
// any case, fractions of a second are dropped, and a missing zone means UTC: 1696946136 is kOct10
// + 8×3600. For -0130, 13:55:36 local is 15:25:36 UTC, which is 34200 s after kOct10, giving
// 1696951536. A one-digit hour is accepted: 3:55:36 UTC is 1696946136 − 36000.
TEST(TimeField, Layouts) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"[10/Oct/2023:13:55:36 +0800]", kOct10},
      {"10/oct/2023:13:55:36 +0800", kOct10},
      {"[[10/OCT/2023:13:55:36 +0800]]", kOct10},
      {"10/Oct/2023:13:55:36.123 +0800", kOct10},
      {"10/Oct/2023:13:55:36 -0130", 1696951536},
      {"10/Oct/2023:13:55:36", 1696946136},
      {"10/Oct/2023:3:55:36", 1696910136},
      {"10/Oct/2023:03:55:36", 1696910136},
      {"2023-10-10T13:55:36+08:00", kOct10},
      {"2023-10-10T13:55:36.5+08:00", kOct10},
      {"2023-12-31T23:59:59-12:00", 1704110399},
      {"2023-10-10 13:55:36", 1696946136},
      {"2023-10-10 13:55:36.999", 1696946136},
      {"29/Feb/2024:00:00:00 +0000", 1709164800},
      {"2000-02-29 12:00:00", 951825600},
      {"1969-12-31 23:59:59", -1},
      {"[1700000000]", 1700000000},
      {"1700000000.9", 1700000000},
      // Not readable: 0.
      {"2023-10-10T13:55:36Z", 0},
      {"2023-10-10T13:55:36+0800", 0},
      {"10/Oct/2023:13:55:36 +08:00", 0},
      {"10/Oct/2023:13:55:36  +0800", 0},
      {"10/Oct/2023:13:55:36 +0800 ", 0},
      {"1/Oct/2023:13:55:36 +0800", 0},
      {"10/Okt/2023:13:55:36 +0800", 0},
      {"29/Feb/2023:00:00:00 +0000", 0},
      {"29/Feb/1900:00:00:00 +0000", 0},
      {"31/Apr/2023:00:00:00 +0000", 0},
      {"10/Oct/2023:24:00:00 +0000", 0},
      {"10/Oct/2023:13:60:00 +0000", 0},
      {"10/Oct/2023:13:55:60 +0000", 0},
      {"10/Oct/2023:13:55:36.", 0},
      {"2023-13-01 00:00:00", 0},
      {"2023-1-01 00:00:00", 0},
      {"-", 0},
      {"", 0},
      {"[]", 0},
      {"-5", 0},
      {"0", 0},
      {"abc", 0},
      {"1e300", 0},
      {"inf", 0},
      {"nan", 0},
  };
  // 0 marks an unreadable field. Rejected inputs include a "Z" suffix, a zone written the other
  // layout's way, extra spaces, a one-digit day or month, impossible dates (1900 was not a leap
  // year), 24:00 and 60 seconds, and bare numbers that are zero, negative or not finite. A valid
  // date before the epoch still gives a negative result, such as -1.
  for (const auto& c : cases) EXPECT_EQ(parseTimeField(c.in), c.want) << c.in;
}

// Fields of the records the table below checks; a case lists what it expects.
struct Want {
  // Strings default to empty, so a case names only the fields it expects to be set.
  std::string remote_addr, real_ip, method, uri, path, query, proto, referer, user_agent;
  int status = 0;
  // Time defaults to kOct10. A Want with time 0 asks for a time taken from the clock during the
  // call.
  int64_t resp_bytes = 0, req_bytes = 0, time = kOct10;  // Time 0: "the current time"
  double take_time = 0;
  bool is_gzip = false;
};

void ExpectRecord(const std::string& line, const Want& w) {
  SCOPED_TRACE(line);
  // The clock readings before and after the call bound the time given to a line that has no
  // readable time.
  const int64_t before = std::time(nullptr);
  auto r = Combined(line);
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->remote_addr, w.remote_addr);
  EXPECT_EQ(r->real_ip, w.real_ip);
  EXPECT_EQ(r->method, w.method);
  EXPECT_EQ(r->uri, w.uri);
  EXPECT_EQ(r->path, w.path);
  EXPECT_EQ(r->query, w.query);
  EXPECT_EQ(r->proto, w.proto);
  EXPECT_EQ(r->referer, w.referer);
  EXPECT_EQ(r->user_agent, w.user_agent);
  EXPECT_EQ(r->status, w.status);
  EXPECT_EQ(r->resp_bytes, w.resp_bytes);
  // In this format, sent_bytes always mirrors resp_bytes and upstream_t mirrors take_time. msec
  // equals the whole-second time, the source is "file", the host is empty, and is_cdn is false.
  EXPECT_EQ(r->sent_bytes, w.resp_bytes);
  EXPECT_EQ(r->req_bytes, w.req_bytes);
  EXPECT_EQ(r->take_time, w.take_time);
  EXPECT_EQ(r->upstream_t, w.take_time);
  EXPECT_EQ(r->is_gzip, w.is_gzip);
  if (w.time == 0) {
    EXPECT_GE(r->time, before);
    EXPECT_LE(r->time, after);
  } else {
    EXPECT_EQ(r->time, w.time);
  }
  EXPECT_EQ(r->msec, static_cast<double>(r->time));
  EXPECT_EQ(r->source, "file");
  EXPECT_EQ(r->host, "");
  EXPECT_FALSE(r->is_cdn);
}

TEST(Combined, Records) {
  const std::string ts = "[10/Oct/2023:13:55:36 +0800]";
  // real_ip falls back to the remote address, and a referer logged as "-" reads as empty.
  Want base{.remote_addr = "1.2.3.4",
            .real_ip = "1.2.3.4",
            .method = "GET",
            .uri = "/a?x=1",
            .path = "/a",
            .query = "x=1",
            .proto = "HTTP/1.1",
            .referer = "",
            .user_agent = "curl/8.0",
            .status = 200,
            .resp_bytes = 512};
  ExpectRecord("1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", base);

  // nginx's default layout: "- -" (ident, user) before the time.
  ExpectRecord("1.2.3.4 - - " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", base);
  // Whatever ident and user tokens sit between the address and the time are skipped.
  ExpectRecord("1.2.3.4 - alice " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", base);
  {  // A bracketed token that is not a time is passed over.
    Want w = base;
    ExpectRecord("1.2.3.4 - [x] " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", w);
    w.time = 0;  // no time anywhere: now
    ExpectRecord(R"(1.2.3.4 - - "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", w);
    ExpectRecord(R"(1.2.3.4 - - [bad] "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", w);
    // A time after the request is not the request's time.
    ExpectRecord(R"(1.2.3.4 - "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0" )" + ts, [&] {
      Want v = w;
      v.real_ip = ts;
      return v;
    }());
  }
  {  // The request token may be preceded by a quoted one-word token.
    Want w{.remote_addr = "h",
           .real_ip = "h",
           .method = "GET",
           .uri = "/x",
           .path = "/x",
           .query = "",
           .proto = "HTTP/2.0 extra",
           .referer = "",
           .user_agent = "ua",
           .status = 301,
           .resp_bytes = 0};
    // The quoted one-word "GET" is skipped. The request's lowercase "get" comes back as "GET",
    // everything after the path becomes proto, and resp bytes logged as "-" read as 0.
    ExpectRecord("h " + ts + R"( "GET" "get /x HTTP/2.0 extra" 301 - "-" "ua")", w);
  }
  {
    Want w = base;
    w.status = 0;
    w.resp_bytes = 0;
    w.referer = "ref";
    w.user_agent = "-";
    // A status of "-" reads as 0. Dashes around the referer are trimmed, "--ref-" giving "ref",
    // while the agent keeps its "-". The trailing "-" leaves real_ip at the remote address.
    ExpectRecord("1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" - - "--ref-" "-" "-")", w);
  }
  {  // No user agent token at all.
    Want w = base;
    w.user_agent = "";
    // Unquoted tokens between the time and the request are skipped. With no token after the
    // referer, the agent is empty.
    ExpectRecord("1.2.3.4 " + ts + R"( x y "GET /a?x=1 HTTP/1.1" 200 512 "-")", w);
  }
  {  // Escaped quotes; a '[' in the agent swallows the rest of the line.
    Want w = base;
    w.user_agent = R"(Mozilla "x" y)";
    ExpectRecord("1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "Mozilla \"x\" y")", w);
    w.user_agent = "Mozilla [en";
    // The unclosed '[' turns the whole tail into one token with a leading space. That token fills
    // the real-address slot, so no take time or request length is read.
    w.real_ip = " 9.9.9.9 0.5 100";  // the bracket never closes
    ExpectRecord(
        "1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "Mozilla [en" 9.9.9.9 0.5 100)", w);
    // nginx writes \xNN in the text format for quotes, backslashes and
    // non-ASCII bytes: they read back as those bytes.
    w.real_ip = "1.2.3.4";
    w.user_agent = "M\"o\\z";
    ExpectRecord("1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "M\x22o\x5Cz")", w);
  }
  {  // Trailing fields: real address, time, request length, unread, encoding.
    Want w = base;
    w.real_ip = "5.6.7.8";
    w.take_time = 0.25;
    w.req_bytes = 300;
    w.is_gzip = true;
    const std::string head = "1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")";
    ExpectRecord(head + R"( "5.6.7.8" 0.25 300 x "gzip")", w);
    // A "gzip" encoding counts when quoted or wrapped in dashes. The GZIP case below shows that
    // the match is case-sensitive.
    ExpectRecord(head + R"( 5.6.7.8 0.25 300 x -gzip-)", w);
    w.is_gzip = false;
    ExpectRecord(head + R"( 5.6.7.8 0.25 300 x)", w);
    ExpectRecord(head + R"( 5.6.7.8 0.25 300 x GZIP)", w);
    w.take_time = 0;
    w.req_bytes = 0;
    // A take time of "-" and a request length of "abc" both read as 0, while the real address is
    // still taken.
    ExpectRecord(head + R"( 5.6.7.8 - abc)", w);
    w.real_ip = "1.2.3.4";
    ExpectRecord(head + R"( "-")", w);
  }
  {  // The trailing address as an X-Forwarded-For list (nginx "main" layout).
    Want w = base;
    w.remote_addr = "203.0.113.9";
    w.real_ip = "198.51.100.7";
    w.path = w.uri = "/a";
    w.query = "";
    const std::string head =
        R"(203.0.113.9 - - [10/Oct/2023:13:55:36 +0800] "GET /a HTTP/1.1" 200 512 "-" "curl/8.0" )";
    // The first list entry becomes real_ip, with or without a space after the comma.
    ExpectRecord(head + R"("198.51.100.7, 10.0.0.1")", w);
    ExpectRecord(head + R"("198.51.100.7,10.0.0.1")", w);
    ExpectRecord(head + R"(" 198.51.100.7 ")", [&] {
      Want v = w;
      v.real_ip = " 198.51.100.7 ";  // no list: the token as logged
      return v;
    }());
    w.real_ip = "203.0.113.9";
    // An empty first entry, or a "-", falls back to the remote address.
    ExpectRecord(head + R"(", 10.0.0.1")", w);
    ExpectRecord(head + R"("-")", w);
  }
}

TEST(Combined, Failures) {
  // Each line fails with the same message, and the record's host is cleared afterwards.
  const char* bad[] = {
      "",
      "a b c d e f",
      R"(1.2.3.4 [t] "GET /a HTTP/1.1" 200 512 "-")",     // six tokens
      R"(1.2.3.4 [t] "GET" "POST /" 200 512 "-" "ua")",   // no " HTTP/" in a quoted token
      R"(1.2.3.4 [t] GET /a HTTP/1.1 200 512 "-" "ua")",  // request not quoted
      R"(a b c d e "GET /a HTTP/1.1" 200 512)",           // no referer after the request
  };
  for (const char* line : bad) {
    model::AccessRecord r;
    r.host = "stale";
    auto st = Combined(line, r);
    ASSERT_FALSE(st.has_value()) << line;
    EXPECT_EQ(st.error().message, "格式不合法");
    EXPECT_EQ(r.host, "") << "a failed line leaves the record cleared";
  }
}

TEST(Combined, ReusedRecordKeepsNothingFromThePreviousLine) {
  model::AccessRecord r;
  ASSERT_TRUE(Combined(
      R"(1.2.3.4 [10/Oct/2023:13:55:36 +0800] "GET /a?q=1 HTTP/1.1" 200 5 "-" "ua" 9.9.9.9 1.5 7 x gzip)",
      r));
  // The second line has no agent and no trailing fields, so every field the first line set must be
  // reset. "HEAD" is skipped as a quoted one-word token.
  ASSERT_TRUE(
      Combined(R"(5.6.7.8 [10/Oct/2023:13:55:36 +0800] "HEAD" "POST /b HTTP/1.0" 404 - "-")", r));
  EXPECT_EQ(r.remote_addr, "5.6.7.8");
  EXPECT_EQ(r.real_ip, "5.6.7.8");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.user_agent, "");
  EXPECT_EQ(r.take_time, 0);
  EXPECT_EQ(r.req_bytes, 0);
  EXPECT_FALSE(r.is_gzip);
}

}  // namespace
}  // namespace kestrovan::parse
