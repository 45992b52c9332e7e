/*
 * Tests the JSON log parser and the helpers it is built from. FlexStr wraps a value's raw text and
 * reads it as an integer, float, flag or string, and pickRealIP chooses the client address from
 * proxy candidates. JSONLog maps known keys onto an AccessRecord, either returned or filled in
 * place with a Status. The cases cover field fallbacks, key matching, raw text of values that are
 * not strings, U+FFFD replacement and decoder failures. Randomized checks compare FlexStr against
 * the general number readers, and jsonLogWith's quick path against the full decoder on mutated
 * lines.
 */
#include "parse/jsonlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "parse/combined.h"
#include "parse/internal.h"
#include "support/record_checks.h"

namespace kestrovan::parse {
namespace {

// On failure this records a non-fatal failure and returns a default record, so the caller's field
// checks still run; the error message is read only when there is no value.
model::AccessRecord MustParse(const std::string& line) {
  auto r = JSONLog(line);
  EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error().message);
  return r.value_or(model::AccessRecord{});
}

// Worked cases: "200.9" gives Int64 200 and "-3.7" gives -3, so the fraction is truncated. "1e300"
// and "99999999999999999999" read as floats but give Int64 0. "inf", "nan", "0x10" and lists read
// as 0. Bool is true only for 1, true, on or yes, in any case with blanks trimmed, so "200" is
// false.
TEST(FlexStr, Readers) {
  struct Case {
    const char* text;
    int64_t i;
    double f;
    bool b;
  } cases[] = {
      {"", 0, 0, false},          {"-", 0, 0, false},
      {" 200 ", 200, 200, false}, {"200.9", 200, 200.9, false},
      {"-3.7", -3, -3.7, false},  {"1", 1, 1, true},
      {"true", 0, 0, true},       {" ON ", 0, 0, true},
      {"Yes", 0, 0, true},        {"no", 0, 0, false},
      {"0.05, 0.1", 0, 0, false}, {"{\"a\":1}", 0, 0, false},
      {"1e3", 1000, 1000, false}, {"+7", 7, 7, false},
      {"1e300", 0, 1e300, false}, {"99999999999999999999", 0, 1e20, false},
      {"inf", 0, 0, false},       {"nan", 0, 0, false},
      {"0x10", 0, 0, false},
  };
  for (const auto& c : cases) {
    FlexStr v{c.text};
    EXPECT_EQ(v.Int64(), c.i) << c.text;
    EXPECT_EQ(v.Float64(), c.f) << c.text;
    EXPECT_EQ(v.Bool(), c.b) << c.text;
    // Whatever the readers return, String gives back the text unchanged.
    EXPECT_EQ(v.String(), c.text);
  }
}

// Plain digit and decimal texts are read on a short path; it must give the
// very numbers of the general decimal readers, rounding included.
TEST(FlexStr, PlainNumbersReadAsTheGeneralReaders) {
  // A fixed seed makes the 20000 random texts the same on every run, so a failure reproduces.
  std::mt19937 rng(7);
  // Edge shapes: leading zeros, a dot at either end, several dots, and long digit runs that a
  // double cannot hold exactly.
  const char* const fixed[] = {"0",
                               "007",
                               "1.",
                               ".5",
                               "1..2",
                               "1.2.3",
                               "0.049",
                               "1709222400.027",
                               "999999999999999",
                               "9999999999999999",
                               "0.000000000000001",
                               "123456789012345678",
                               "1234567890123456789",
                               "12345678.9012345",
                               "12345678.90123456"};
  std::vector<std::string> texts(std::begin(fixed), std::end(fixed));
  // Each text has 1 to 20 digits, and three in four get one dot at a random place, ends included.
  // Twenty digits can exceed the int64 range.
  for (int n = 0; n < 20000; ++n) {
    std::string t;
    const size_t digits = 1 + rng() % 20;
    for (size_t k = 0; k < digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 != 0) t.insert(rng() % (t.size() + 1), 1, '.');
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    // The integer is what ParseInt64 reads, or, when it reads nothing (say "12.7"), the truncated
    // float (12).
    const double f = floatOrZero(t);
    const int64_t i = text::ParseInt64(t).value_or(truncOrZero(f));
    EXPECT_EQ(FlexStr{t}.Float64(), f) << t;
    EXPECT_EQ(FlexStr{t}.Int64(), i) << t;
  }
}

TEST(PickRealIP, Candidates) {
  struct Case {
    const char* remote;
    std::vector<std::string_view> cands;
    RealIP want;
  } cases[] = {
      {"10.0.0.1", {}, {"10.0.0.1", false}},
      {" 10.0.0.1 ", {"", " - ", "  "}, {"10.0.0.1", false}},
      {"10.0.0.1", {"-", "203.0.113.7, 10.0.0.1"}, {"203.0.113.7", true}},
      {"10.0.0.1", {"198.51.100.2", "203.0.113.7"}, {"198.51.100.2", true}},
      {"10.0.0.1", {"[2001:db8::1]"}, {"2001:db8::1", true}},
      {"10.0.0.1", {",1.1.1.1", " 2.2.2.2 ,3.3.3.3"}, {"2.2.2.2", true}},
      {"10.0.0.1", {"[]", "[ ]"}, {" ", true}},  // brackets go after the trim
      {"", {}, {"", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(pickRealIP(c.remote, c.cands), c.want) << c.remote;
  EXPECT_EQ(firstNonEmpty({"", "", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
}

TEST(JSONLog, FullLine) {
  auto r = MustParse(R"({"host":"example.com","remote_addr":"10.0.0.1","method":"get",)"
                     R"("uri":"/p?q=1&r=2","proto":"HTTP/2.0","content_type":"text/plain",)"
                     R"("req_length":"321","https":"on","content_encoding":"gzip","status":"200",)"
                     R"("sent_bytes":900,"body_bytes_sent":850,"take_time":"0.012",)"
                     R"("upstream_response_time":"0.010","upstream_addr":"127.0.0.1:9000",)"
                     R"("referer":"-","user_agent":"Mozilla/5.0 \"q\" \u00e9\ud83d\ude00",)"
                     R"("cookie":"a=b","from_data":"x=1","msec":"1700000000.123",)"
                     R"("waf_shield":1,"unknown":{"deep":[1,{"x":null}]}})");
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.remote_addr, "10.0.0.1");
  // No proxy candidate is present, so the address is remote_addr and is_cdn stays false.
  EXPECT_EQ(r.real_ip, "10.0.0.1");
  EXPECT_FALSE(r.is_cdn);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.uri, "/p?q=1&r=2");
  EXPECT_EQ(r.path, "/p");
  EXPECT_EQ(r.query, "q=1&r=2");
  EXPECT_EQ(r.proto, "HTTP/2.0");
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.req_bytes, 321);
  EXPECT_TRUE(r.is_https);
  EXPECT_TRUE(r.is_gzip);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.sent_bytes, 900);
  EXPECT_EQ(r.resp_bytes, 850);
  EXPECT_EQ(r.take_time, 0.012);
  EXPECT_EQ(r.upstream_t, 0.010);
  EXPECT_EQ(r.upstream_adr, "127.0.0.1:9000");
  EXPECT_EQ(r.referer, "");
  EXPECT_EQ(r.user_agent, "Mozilla/5.0 \"q\" \xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r.cookie, "a=b");
  EXPECT_EQ(r.post_data, "x=1");
  EXPECT_EQ(r.time, 1700000000);
  EXPECT_EQ(r.msec, 1700000000.123);
  EXPECT_TRUE(r.waf_shield);
  EXPECT_EQ(r.source, "socket");
}

TEST(JSONLog, FieldRules) {
  // x_forwarded_for yields its first entry, and a "-" x_real_ip does not displace it.
  // cf_connecting_ip wins although it comes later in the line, so precedence goes by key, not by
  // position.
  const std::string xff = R"("remote_addr":"10.0.0.1","x_forwarded_for":"203.0.113.7, 10.0.0.1")";
  {
    auto r = MustParse("{" + xff + R"(,"status":"200"})");
    EXPECT_EQ(r.real_ip, "203.0.113.7");
    EXPECT_TRUE(r.is_cdn);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(MustParse("{" + xff + R"(,"x_real_ip":"-"})").real_ip, "203.0.113.7");
    EXPECT_EQ(MustParse("{" + xff + R"(,"cf_connecting_ip":"198.51.100.2"})").real_ip,
              "198.51.100.2");
  }
  {
    // The stored remote_addr keeps its blanks; only the chosen real_ip is trimmed.
    auto r = MustParse(R"({"remote_addr":" 10.0.0.1 "})");
    EXPECT_EQ(r.real_ip, "10.0.0.1");
    EXPECT_EQ(r.remote_addr, " 10.0.0.1 ");
    EXPECT_FALSE(r.is_cdn);
  }
  // Status takes numbers or numeric strings: "200.9" truncates and "2e2" gives 200. Objects,
  // arrays, booleans, null and "-" give 0, and so does a value beyond int range.
  struct StatusCase {
    const char* json;
    int want;
  } statuses[] = {{"200", 200}, {"\"200\"", 200},   {"\" 200 \"", 200}, {"null", 0},
                  {"\"-\"", 0}, {"\"200.9\"", 200}, {"{\"a\":200}", 0}, {"[200]", 0},
                  {"true", 0},  {"2e2", 200},       {"99999999999", 0}};
  for (const auto& c : statuses)
    EXPECT_EQ(MustParse(std::string(R"({"status":)") + c.json + "}").status, c.want) << c.json;
  EXPECT_EQ(MustParse("{}").status, 0);

  // A zero body_bytes_sent falls back to sent_bytes, so resp_bytes is 350.
  auto r = MustParse(R"({"body_bytes_sent":0,"sent_bytes":350})");
  EXPECT_EQ(r.resp_bytes, 350);
  EXPECT_EQ(r.sent_bytes, 350);
  // A "-" take_time falls back to upstream_time.
  r = MustParse(R"({"take_time":"-","upstream_time":"0.05"})");
  EXPECT_EQ(r.take_time, 0.05);
  EXPECT_EQ(r.upstream_t, 0.05);
  // "0.05, 0.02" does not read as a number, so upstream_t and the take_time fallback both stay 0.
  r = MustParse(R"({"take_time":0,"upstream_time":"","upstream_response_time":"0.05, 0.02"})");
  EXPECT_EQ(r.take_time, 0);
  EXPECT_EQ(r.upstream_t, 0);

  for (const char* on : {R"("ON")", "1", R"("yes")", "true"})
    EXPECT_TRUE(MustParse(std::string(R"({"https":)") + on + "}").is_https) << on;
  for (const char* off : {R"("")", "0", "false", "null", R"("off")"})
    EXPECT_FALSE(MustParse(std::string(R"({"https":)") + off + "}").is_https) << off;
  // Only an exact lowercase "gzip" sets is_gzip.
  EXPECT_FALSE(MustParse(R"({"content_encoding":"GZIP"})").is_gzip);
  EXPECT_FALSE(MustParse(R"({"content_encoding":" gzip"})").is_gzip);

  // An empty uri falls back to request_uri, which is then split. An empty or null host falls back
  // to server_name.
  r = MustParse(R"({"uri":"","request_uri":"/a?b=1"})");
  EXPECT_EQ(r.uri, "/a?b=1");
  EXPECT_EQ(r.path, "/a");
  EXPECT_EQ(r.query, "b=1");
  EXPECT_EQ(MustParse(R"({"host":"","server_name":"site-a"})").host, "site-a");
  EXPECT_EQ(MustParse(R"({"host":null,"server_name":"site-a"})").host, "site-a");
}

// The same request logged as JSON and as text stores the same referer; "-"
// (nginx's word for none) is the empty referer in both.
TEST(JSONLog, RefererAsTheTextFormat) {
  struct Case {
    const char* logged;  // the referer as nginx writes it
    const char* stored;
  } cases[] = {
      {"-", ""},
      {"", ""},
      {"https://example.com/a", "https://example.com/a"},
      {"https://example.com/-/b", "https://example.com/-/b"},
  };
  // Each referer is built into a JSON line and an equivalent text line, and both records must
  // store the same value.
  for (const Case& c : cases) {
    const auto j = MustParse(std::string(R"({"status":200,"referer":")") + c.logged + "\"}");
    EXPECT_EQ(j.referer, c.stored) << c.logged;
    const auto t = Combined(std::string(R"(10.0.0.1 - - [14/Nov/2023:22:13:20 +0000] "GET / )") +
                            R"(HTTP/1.1" 200 5 ")" + c.logged + R"(" "curl/8")");
    ASSERT_TRUE(t.has_value()) << c.logged;
    EXPECT_EQ(t->referer, j.referer) << c.logged;
  }
}

// A missing msec, "-", zero, text, a negative number and 1e300 all give the current time, bounded
// by the clock read before and after. msec then equals that time.
TEST(JSONLog, TimeFallsBackToNow) {
  for (const char* msec : {"", R"(,"msec":"-")", R"(,"msec":0)", R"(,"msec":"abc")",
                           R"(,"msec":-5)", R"(,"msec":1e300)"}) {
    const int64_t before = std::time(nullptr);
    auto r = MustParse(std::string(R"({"status":200)") + msec + "}");
    const int64_t after = std::time(nullptr);
    EXPECT_GE(r.time, before) << msec;
    EXPECT_LE(r.time, after) << msec;
    EXPECT_EQ(r.msec, static_cast<double>(r.time));
  }
  // A fractional msec truncates to whole seconds in time.
  auto r = MustParse(R"({"msec":1700000000.123})");
  EXPECT_EQ(r.time, 1700000000);
  EXPECT_EQ(r.msec, 1700000000.123);
}

// Values that are not strings keep their raw JSON text as written, inner spaces and "12.50"
// included. The blanks around a value are dropped, and null becomes empty.
TEST(JSONLog, RawTextOfNonStringValues) {
  auto r = MustParse(R"({"user_agent": {"a": [1, 2.50]} ,"referer":12.50,"cookie":true,)"
                     R"("from_data":false,"method":null,"proto":-0.0e+1,"uri":[ ]})");
  EXPECT_EQ(r.user_agent, R"({"a": [1, 2.50]})");
  EXPECT_EQ(r.referer, "12.50");
  EXPECT_EQ(r.cookie, "true");
  EXPECT_EQ(r.post_data, "false");
  EXPECT_EQ(r.method, "");
  EXPECT_EQ(r.proto, "-0.0e+1");
  EXPECT_EQ(r.uri, "[ ]");
}

// Keys match case-insensitively after unescaping, and the last match wins. A trailing space, a
// longer name or an empty key matches nothing.
TEST(JSONLog, KeyMatching) {
  EXPECT_EQ(MustParse(R"({"Status":201})").status, 201);
  EXPECT_EQ(MustParse(R"({"STATUS":201,"status":202})").status, 202);  // the last one counts
  EXPECT_EQ(MustParse(R"({"status":202,"STATUS":201})").status, 201);
  EXPECT_EQ(MustParse(R"({"st\u0061tus":203})").status, 203);  // keys are decoded first
  EXPECT_EQ(MustParse(R"({"status ":204,"statuses":205,"":1})").status, 0);
  EXPECT_EQ(MustParse(R"({"User_Agent":"x","REMOTE_ADDR":"1.1.1.1"})").real_ip, "1.1.1.1");
}

// Each byte of a bad sequence becomes its own U+FFFD: the overlong pair gives two and the encoded
// surrogate three, five in all.
TEST(JSONLog, InvalidUTF8ReadsAsReplacement) {
  // nginx escape=json passes bytes >= 0x80 through raw: Latin-1 agents are real.
  auto r = MustParse("{\"user_agent\":\"caf\xE9 \xC3\xA9\",\"uri\":\"/\xFF\xFE?\xC3\"}");
  EXPECT_EQ(r.user_agent, "caf\xEF\xBF\xBD \xC3\xA9");
  EXPECT_EQ(r.path, "/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(r.query, "\xEF\xBF\xBD");
  // Overlong forms and encoded surrogates are not UTF-8 either.
  EXPECT_EQ(MustParse("{\"referer\":\"\xC0\xAF\xED\xA0\x80\"}").referer,
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Outside a string an invalid byte is still a syntax error.
  EXPECT_FALSE(JSONLog("{\"a\":1\xFF}").has_value());
}

// Blank lines report the empty-line error, and anything but an object reports not-JSON. Trailing
// text, a second object and grammar slips are checked only for some non-empty message.
TEST(JSONLog, Failures) {
  struct Case {
    std::string line;
    std::string want;  // empty: any decoder error
  } cases[] = {
      {"", "空行"},
      {"  \t ", "空行"},
      {"[1,2]", "不是 JSON"},
      {"x{}", "不是 JSON"},
      {"\"{}\"", "不是 JSON"},
      {R"({"a":1} x)", ""},
      {R"({"a":1}})", ""},
      {R"({"a":1}{"b":2})", ""},
      {R"({"a":1)", ""},
      {R"({"a":1,})", ""},
      {R"({"a" 1})", ""},
      {R"({"a":})", ""},
      {R"({a:1})", ""},
      {R"({"a":01})", ""},
      {R"({"a":1.})", ""},
      {R"({"a":.5})", ""},
      {R"({"a":-})", ""},
      {R"({"a":1x})", ""},
      {R"({"a":tru})", ""},
      {R"({"a":nul})", ""},
      {R"({"a":falsey})", ""},
      {R"({"a":"\x"})", ""},
      {R"({"a":"\u12"})", ""},
      {R"({"a":"unterminated})", ""},
      {"{\"a\":\"tab\there\"}", ""},
      {R"({"a":[1,,2]})", ""},
      {R"({"a":[1 2]})", ""},
      {R"({"a":{"b" 1}})", ""},
      {R"({"status":{"x":[1,{"y":tru}]}})", ""},
      {R"({"user_agent":[1,2,}})", ""},
      {R"({"a":1 "b":2})", ""},
      {"{", ""},
  };
  // The record is pre-filled with a stale host. A failed parse must still clear it, so nothing
  // from a previous line survives. Only blank lines carry the kEmptyLine kind.
  for (const auto& c : cases) {
    model::AccessRecord r;
    r.host = "stale";
    auto st = JSONLog(c.line, r);
    ASSERT_FALSE(st.has_value()) << c.line;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message, c.want) << c.line;
    }
    EXPECT_FALSE(st.error().message.empty()) << c.line;
    EXPECT_EQ(st.error().kind == Error::Kind::kEmptyLine, c.want == "空行") << c.line;
    EXPECT_EQ(r.host, "") << c.line;
  }
  // Blanks around the object are fine.
  EXPECT_TRUE(JSONLog(" \t{\"status\":200} \r\n").has_value());
}

// The quick path for flat lines must read every line exactly as the full
// decoder does, and refuse (leave to the decoder) every line it would fail.
TEST(JSONLog, FlatPathReadsLikeTheDecoder) {
  // The base line mixes escapes, a capitalized key, an escaped key, a surrogate pair and a nested
  // unknown value.
  const std::string base =
      R"({"host":"a.example","remote_addr":"10.0.0.1","x_forwarded_for":"203.0.113.7, 10.0.0.1",)"
      R"("method":"get","uri":"/p?q=1","status":200,"body_bytes_sent":"512","sent_bytes":-1.5e2,)"
      R"("take_time":0.012,"msec":"1700000000.5","https":true,"waf_shield":null,)"
      R"("user_agent":"Mozilla/5.0 (X11) \"q\" \u00e9\u4E2D \\ \/ \b\f\n\r\t","Referer":"café",)"
      R"("re\u0066erer":"x","X":"\ud83d\ude00","unknown":[1,{"a":2}]})";
  // The mutation bytes are the ones that steer the decoder: structure, digits, the letters of
  // literals and escapes, a control byte, a UTF-8 pair and an invalid byte.
  const std::string alphabet = "{}[]:,\" \\\t0123456789.-+eEtrufalsnudcb/8\x01\xC3\xA9\xFF";
  std::mt19937 rng(3);
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string line = base;
    // Even rounds cut off the "X" and "unknown" members, so the line holds no nested value.
    if (round % 2 == 0) line = line.substr(0, line.find(",\"X\"")) + "}";  // flat: no escapes
    // round % 5 edits are applied, 0 to 4, so every fifth round is left unchanged.
    for (int k = round % 5; k > 0; --k) {
      const size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0:
          line[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          line.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          line.erase(at, 1);
          break;
      }
    }
    model::AccessRecord quick, full;
    // The same line is read with the flag true and false. Both must agree on success, then on the
    // whole record or on the error message.
    Status a = jsonLogWith(line, quick, true);
    Status b = jsonLogWith(line, full, false);
    ASSERT_EQ(a.has_value(), b.has_value()) << line;
    if (a) {
      ++accepted;
      ASSERT_TRUE(testing::SameRecord(quick, full)) << line;
    } else {
      ASSERT_EQ(a.error().message, b.error().message) << line;
    }
  }
  // The unchanged rounds alone give 6000 parses, so the comparison is not vacuous.
  EXPECT_GT(accepted, 5000);
}

}  // namespace
}  // namespace kestrovan::parse
