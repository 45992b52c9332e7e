#include "parse/combined.h"
#include "support/reference_tokenize.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace kestrovan::parse {

void PrintTo(const token& t, std::ostream* os) { *os << (t.quoted ? "q:" : "u:") << t.val; }

namespace {

constexpr int64_t kOct10 = 1696917336;  // 10/Oct/2023:13:55:36 +0800

TEST(Tokenize, Rules) {
  struct Case {
    std::string line;
    std::vector<token> want;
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
      {R"("\x2" "\xZZ")", {{"x2", true}, {"xZZ", true}}},  // not two hex digits: literal x
      {"[a] [b c]", {{"[a]", false}, {"[b c]", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.line), c.want) << c.line;
}

TEST(Tokenize, MatchesTheRulesOnRandomLines) {
  std::mt19937 rng(1);
  const std::string alphabet = "  \"\"[]\\ab";
  const std::string real =
      R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0800] "GET /a?b=1 HTTP/1.1" 200 5 "-" "Mozilla/5.0 (X11) [en]" "9.9.9.9, 1.1.1.1")";
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    if (round % 2 == 0) {
      const size_t len = rng() % 60;
      for (size_t k = 0; k < len; ++k) line += alphabet[rng() % alphabet.size()];
    } else {
      line = real;
      for (int k = rng() % 4; k >= 0; --k)
        line[rng() % line.size()] = alphabet[rng() % alphabet.size()];
    }
    ASSERT_EQ(tokenize(line), testing::ReferenceTokenize(line)) << line;
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(parseTimeField(c.in), c.want) << c.in;
}

// Fields of the records the table below checks; a case lists what it expects.
struct Want {
  std::string RemoteAddr, RealIP, Method, URI, Path, Query, Proto, Referer, UserAgent;
  int Status = 0;
  int64_t RespBytes = 0, ReqBytes = 0, Time = kOct10;  // Time 0: "the current time"
  double TakeTime = 0;
  bool IsGzip = false;
};

void ExpectRecord(const std::string& line, const Want& w) {
  SCOPED_TRACE(line);
  const int64_t before = std::time(nullptr);
  auto r = Combined(line);
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->RemoteAddr, w.RemoteAddr);
  EXPECT_EQ(r->RealIP, w.RealIP);
  EXPECT_EQ(r->Method, w.Method);
  EXPECT_EQ(r->URI, w.URI);
  EXPECT_EQ(r->Path, w.Path);
  EXPECT_EQ(r->Query, w.Query);
  EXPECT_EQ(r->Proto, w.Proto);
  EXPECT_EQ(r->Referer, w.Referer);
  EXPECT_EQ(r->UserAgent, w.UserAgent);
  EXPECT_EQ(r->Status, w.Status);
  EXPECT_EQ(r->RespBytes, w.RespBytes);
  EXPECT_EQ(r->SentBytes, w.RespBytes);
  EXPECT_EQ(r->ReqBytes, w.ReqBytes);
  EXPECT_EQ(r->TakeTime, w.TakeTime);
  EXPECT_EQ(r->UpstreamT, w.TakeTime);
  EXPECT_EQ(r->IsGzip, w.IsGzip);
  if (w.Time == 0) {
    EXPECT_GE(r->Time, before);
    EXPECT_LE(r->Time, after);
  } else {
    EXPECT_EQ(r->Time, w.Time);
  }
  EXPECT_EQ(r->MSec, static_cast<double>(r->Time));
  EXPECT_EQ(r->Source, "file");
  EXPECT_EQ(r->Host, "");
  EXPECT_FALSE(r->IsCDN);
}

TEST(Combined, Records) {
  const std::string ts = "[10/Oct/2023:13:55:36 +0800]";
  Want base{.RemoteAddr = "1.2.3.4",
            .RealIP = "1.2.3.4",
            .Method = "GET",
            .URI = "/a?x=1",
            .Path = "/a",
            .Query = "x=1",
            .Proto = "HTTP/1.1",
            .Referer = "",
            .UserAgent = "curl/8.0",
            .Status = 200,
            .RespBytes = 512};
  ExpectRecord("1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", base);

  // nginx's default layout: "- -" (ident, user) before the time.
  ExpectRecord("1.2.3.4 - - " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", base);
  ExpectRecord("1.2.3.4 - alice " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", base);
  {  // A bracketed token that is not a time is passed over.
    Want w = base;
    ExpectRecord("1.2.3.4 - [x] " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", w);
    w.Time = 0;  // no time anywhere: now
    ExpectRecord(R"(1.2.3.4 - - "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", w);
    ExpectRecord(R"(1.2.3.4 - - [bad] "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")", w);
    // A time after the request is not the request's time.
    ExpectRecord(R"(1.2.3.4 - "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0" )" + ts, [&] {
      Want v = w;
      v.RealIP = ts;
      return v;
    }());
  }
  {  // The request token may be preceded by a quoted one-word token.
    Want w{.RemoteAddr = "h",
           .RealIP = "h",
           .Method = "GET",
           .URI = "/x",
           .Path = "/x",
           .Query = "",
           .Proto = "HTTP/2.0 extra",
           .Referer = "",
           .UserAgent = "ua",
           .Status = 301,
           .RespBytes = 0};
    ExpectRecord("h " + ts + R"( "GET" "get /x HTTP/2.0 extra" 301 - "-" "ua")", w);
  }
  {
    Want w = base;
    w.Status = 0;
    w.RespBytes = 0;
    w.Referer = "ref";
    w.UserAgent = "-";
    ExpectRecord("1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" - - "--ref-" "-" "-")", w);
  }
  {  // No user agent token at all.
    Want w = base;
    w.UserAgent = "";
    ExpectRecord("1.2.3.4 " + ts + R"( x y "GET /a?x=1 HTTP/1.1" 200 512 "-")", w);
  }
  {  // Escaped quotes; a '[' in the agent swallows the rest of the line.
    Want w = base;
    w.UserAgent = R"(Mozilla "x" y)";
    ExpectRecord("1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "Mozilla \"x\" y")", w);
    w.UserAgent = "Mozilla [en";
    w.RealIP = " 9.9.9.9 0.5 100";  // the bracket never closes
    ExpectRecord(
        "1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "Mozilla [en" 9.9.9.9 0.5 100)", w);
    // nginx writes \xNN in the text format for quotes, backslashes and
    // non-ASCII bytes: they read back as those bytes.
    w.RealIP = "1.2.3.4";
    w.UserAgent = "M\"o\\z";
    ExpectRecord("1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "M\x22o\x5Cz")", w);
  }
  {  // Trailing fields: real address, time, request length, unread, encoding.
    Want w = base;
    w.RealIP = "5.6.7.8";
    w.TakeTime = 0.25;
    w.ReqBytes = 300;
    w.IsGzip = true;
    const std::string head = "1.2.3.4 " + ts + R"( "GET /a?x=1 HTTP/1.1" 200 512 "-" "curl/8.0")";
    ExpectRecord(head + R"( "5.6.7.8" 0.25 300 x "gzip")", w);
    ExpectRecord(head + R"( 5.6.7.8 0.25 300 x -gzip-)", w);
    w.IsGzip = false;
    ExpectRecord(head + R"( 5.6.7.8 0.25 300 x)", w);
    ExpectRecord(head + R"( 5.6.7.8 0.25 300 x GZIP)", w);
    w.TakeTime = 0;
    w.ReqBytes = 0;
    ExpectRecord(head + R"( 5.6.7.8 - abc)", w);
    w.RealIP = "1.2.3.4";
    ExpectRecord(head + R"( "-")", w);
  }
  {  // The trailing address as an X-Forwarded-For list (nginx "main" layout).
    Want w = base;
    w.RemoteAddr = "203.0.113.9";
    w.RealIP = "198.51.100.7";
    w.Path = w.URI = "/a";
    w.Query = "";
    const std::string head =
        R"(203.0.113.9 - - [10/Oct/2023:13:55:36 +0800] "GET /a HTTP/1.1" 200 512 "-" "curl/8.0" )";
    ExpectRecord(head + R"("198.51.100.7, 10.0.0.1")", w);
    ExpectRecord(head + R"("198.51.100.7,10.0.0.1")", w);
    ExpectRecord(head + R"(" 198.51.100.7 ")", [&] {
      Want v = w;
      v.RealIP = " 198.51.100.7 ";  // no list: the token as logged
      return v;
    }());
    w.RealIP = "203.0.113.9";
    ExpectRecord(head + R"(", 10.0.0.1")", w);
    ExpectRecord(head + R"("-")", w);
  }
}

TEST(Combined, Failures) {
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
    r.Host = "stale";
    auto st = Combined(line, r);
    ASSERT_FALSE(st.has_value()) << line;
    EXPECT_EQ(st.error().message, "格式不合法");
    EXPECT_EQ(r.Host, "") << "a failed line leaves the record cleared";
  }
}

TEST(Combined, ReusedRecordKeepsNothingFromThePreviousLine) {
  model::AccessRecord r;
  ASSERT_TRUE(Combined(
      R"(1.2.3.4 [10/Oct/2023:13:55:36 +0800] "GET /a?q=1 HTTP/1.1" 200 5 "-" "ua" 9.9.9.9 1.5 7 x gzip)",
      r));
  ASSERT_TRUE(
      Combined(R"(5.6.7.8 [10/Oct/2023:13:55:36 +0800] "HEAD" "POST /b HTTP/1.0" 404 - "-")", r));
  EXPECT_EQ(r.RemoteAddr, "5.6.7.8");
  EXPECT_EQ(r.RealIP, "5.6.7.8");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Query, "");
  EXPECT_EQ(r.UserAgent, "");
  EXPECT_EQ(r.TakeTime, 0);
  EXPECT_EQ(r.ReqBytes, 0);
  EXPECT_FALSE(r.IsGzip);
}

}  // namespace
}  // namespace kestrovan::parse
