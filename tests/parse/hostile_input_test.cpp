// Lines that real servers, misconfigured servers or attackers write: escapes
// in the wrong dialect, broken quoting, NUL bytes, bytes that are not UTF-8 in
// every field, IPv6 and unix-socket clients, and formats the text parser does
// not read. Each case states what comes out, not only that nothing crashes
// (bad_input_test.cpp covers survival on random input).
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "parse/combined.h"
#include "parse/jsonlog.h"

namespace kestrovan::parse {
namespace {

using namespace std::string_literals;
using model::AccessRecord;

constexpr int64_t kOct10 = 1696917336;  // 10/Oct/2023:13:55:36 +0800
const std::string kTime = "[10/Oct/2023:13:55:36 +0800]";
// What a byte that is not UTF-8 becomes in a JSON field: U+FFFD.
const std::string kRepl = "\xEF\xBF\xBD";

// One field of a record, as text, so a table can name any field.
using Getter = std::function<std::string(const AccessRecord&)>;
Getter Str(std::string AccessRecord::*f) {
  return [f](const AccessRecord& r) { return r.*f; };
}
template <class N>
Getter Num(N AccessRecord::*f) {
  return [f](const AccessRecord& r) { return std::to_string(r.*f); };
}

struct FieldCase {
  std::string name;  // which field the case is about
  std::string line;
  Getter get;
  std::string want;
};

void ExpectFields(const std::vector<FieldCase>& cases,
                  Status (*parse)(std::string_view, AccessRecord&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.line.substr(0, 200));
    AccessRecord r;
    Status st = parse(c.line, r);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(c.get(r), c.want);
    EXPECT_FALSE(r.real_ip.empty());
  }
}

Status ParseText(std::string_view l, AccessRecord& r) { return Combined(l, r); }
Status ParseJSON(std::string_view l, AccessRecord& r) { return JSONLog(l, r); }

// The text format: a field of `bad` bytes, one field at a time. Bytes pass
// through as logged (strings are copies of the line); numbers that do not
// read become 0, an unreadable time the current time.
TEST(HostileText, InvalidUTF8InEveryField) {
  const std::string bad = "\xC3\x28\xFF\x80";
  // address, time, request, status, bytes, referer, agent, real address,
  // request time, request length, unread, encoding
  auto line = [&](int k) {
    std::vector<std::string> f = {"1.2.3.4", kTime,     "\"GET /a?x=1 HTTP/1.1\"",
                                  "200",     "512",     "\"-\"",
                                  "\"ua\"",  "5.6.7.8", "0.25",
                                  "300",     "x",       "gzip"};
    switch (k) {
      case 1:
        f[1] = "[10/Oct/2023:13:55:36 +0800" + bad + "]";
        break;
      case 2:
        f[2] = "\"G" + bad + "t /a" + bad + "?x=" + bad + " HTTP/1.1" + bad + "\"";
        break;
      case 6:
        f[k] = "\"" + bad + "\"";
        break;
      case 5:
        f[k] = "\"-" + bad + "-\"";
        break;
      default:
        f[k] += bad;
    }
    std::string out;
    for (const auto& s : f) out += (out.empty() ? "" : " ") + s;
    return out;
  };
  ExpectFields(
      {
          {"RemoteAddr", line(0), Str(&AccessRecord::remote_addr), "1.2.3.4" + bad},
          {"Time", line(1), [](const AccessRecord& r) { return std::to_string(r.time > kOct10); },
           "1"},
          {"Method", line(2), Str(&AccessRecord::method), "G" + bad + "T"},
          {"Path", line(2), Str(&AccessRecord::path), "/a" + bad},
          {"Query", line(2), Str(&AccessRecord::query), "x=" + bad},
          {"Proto", line(2), Str(&AccessRecord::proto), "HTTP/1.1" + bad},
          {"Status", line(3), Num(&AccessRecord::status), "0"},
          {"RespBytes", line(4), Num(&AccessRecord::resp_bytes), "0"},
          {"Referer", line(5), Str(&AccessRecord::referer), bad},
          {"UserAgent", line(6), Str(&AccessRecord::user_agent), bad},
          {"RealIP", line(7), Str(&AccessRecord::real_ip), "5.6.7.8" + bad},
          {"TakeTime", line(8), Num(&AccessRecord::take_time), "0.000000"},
          {"ReqBytes", line(9), Num(&AccessRecord::req_bytes), "0"},
          {"unread field", line(10), Num(&AccessRecord::req_bytes), "300"},
          {"IsGzip", line(11), Num(&AccessRecord::is_gzip), "0"},
      },
      ParseText);
}

// JSON lines: a byte that is not UTF-8 inside a string reads as U+FFFD in
// every text field (nginx escape=json passes such bytes through raw); in a
// number field the value does not read and becomes 0.
TEST(HostileJSON, InvalidUTF8InEveryField) {
  const std::string bad = "a\xFF\xC3(b";
  const std::string fixed = "a" + kRepl + kRepl + "(b";
  auto line = [&](const std::string& key) {
    return R"({"remote_addr":"10.0.0.1",")" + key + "\":\"" + bad + "\"}";
  };
  std::vector<FieldCase> cases = {
      {"host", line("host"), Str(&AccessRecord::host), fixed},
      {"server_name", line("server_name"), Str(&AccessRecord::host), fixed},
      {"method", line("method"), Str(&AccessRecord::method), "A" + kRepl + kRepl + "(B"},
      {"uri", line("uri"), Str(&AccessRecord::path), fixed},
      {"request_uri", line("request_uri"), Str(&AccessRecord::uri), fixed},
      {"proto", line("proto"), Str(&AccessRecord::proto), fixed},
      {"content_type", line("content_type"), Str(&AccessRecord::content_type), fixed},
      {"upstream_addr", line("upstream_addr"), Str(&AccessRecord::upstream_adr), fixed},
      {"referer", line("referer"), Str(&AccessRecord::referer), fixed},
      {"user_agent", line("user_agent"), Str(&AccessRecord::user_agent), fixed},
      {"cookie", line("cookie"), Str(&AccessRecord::cookie), fixed},
      {"from_data", line("from_data"), Str(&AccessRecord::post_data), fixed},
      {"status", line("status"), Num(&AccessRecord::status), "0"},
      {"body_bytes_sent", line("body_bytes_sent"), Num(&AccessRecord::resp_bytes), "0"},
      {"sent_bytes", line("sent_bytes"), Num(&AccessRecord::sent_bytes), "0"},
      {"req_length", line("req_length"), Num(&AccessRecord::req_bytes), "0"},
      {"take_time", line("take_time"), Num(&AccessRecord::take_time), "0.000000"},
      {"upstream_time", line("upstream_time"), Num(&AccessRecord::upstream_t), "0.000000"},
      {"https", line("https"), Num(&AccessRecord::is_https), "0"},
      {"waf_shield", line("waf_shield"), Num(&AccessRecord::waf_shield), "0"},
      {"content_encoding", line("content_encoding"), Num(&AccessRecord::is_gzip), "0"},
      {"msec", line("msec"), [](const AccessRecord& r) { return std::to_string(r.time > kOct10); },
       "1"},
  };
  // Every proxy and CDN field: the chosen address, with the replacement.
  for (const char* key :
       {"cf_connecting_ip", "true_client_ip", "ali_cdn_real_ip", "cdn_src_ip", "cdn_real_ip",
        "x_real_ip", "fastly_client_ip", "x_cluster_client_ip", "wl_proxy_client_ip",
        "proxy_client_ip", "forwarded_for", "x_forwarded_for"})
    cases.push_back({key, line(key), Str(&AccessRecord::real_ip), fixed});
  cases.push_back(
      {"remote_addr", R"({"remote_addr":")" + bad + "\"}", Str(&AccessRecord::real_ip), fixed});
  // A key that is not UTF-8 matches no field and is ignored.
  cases.push_back(
      {"key", "{\"remote_addr\":\"1.1.1.1\",\"stat\xFFus\":200}", Num(&AccessRecord::status), "0"});
  ExpectFields(cases, ParseJSON);
}

// nginx writes \xNN for quotes, backslashes and bytes outside printable ASCII
// unless the log format says escape=json. In the text format such an escape
// reads as its byte (and the quote it stands for does not end the field), so
// UTF-8 paths and agents come out as logged; inside JSON \x is no valid escape
// and the line fails.
TEST(HostileEscapes, NginxHexEscapes) {
  auto t = Combined("1.2.3.4 - - " + kTime +
                    R"( "GET /caf\xC3\xA9?q=\x22a\x22 HTTP/1.1" 200 1 "-" "say \x22hi\x22 \x5C")");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->path, "/caf\xC3\xA9");  // é
  EXPECT_EQ(t->query, "q=\"a\"");
  EXPECT_EQ(t->user_agent, "say \"hi\" \\");

  auto j = JSONLog(R"({"remote_addr":"1.2.3.4","user_agent":"say \x22hi\x22"})");
  ASSERT_FALSE(j.has_value());
  EXPECT_NE(j.error().message, kErrNotJSON);
}

TEST(HostileText, UnterminatedQuotes) {
  struct Case {
    std::string line;
    bool ok;
    std::string ua;  // when ok
  } cases[] = {
      // The last field open: it runs to the end of the line.
      {"1.2.3.4 - - " + kTime + R"( "GET / HTTP/1.1" 200 1 "-" "Mozilla/5.0 (X11)", true,
       "Mozilla/5.0 (X11"},
      // An escaped quote at the very end leaves the field open.
      {"1.2.3.4 - - " + kTime + R"( "GET / HTTP/1.1" 200 1 "-" "ua\")", true, "ua\""},
      // The request open: the quotes after it pair up the wrong way round,
      // too few fields follow the request, and the line fails.
      {"1.2.3.4 - - " + kTime + R"( "GET / HTTP/1.1 200 1 "-" "ua")", false, ""},
      // Only an opening quote: one token holding the rest of the line.
      {R"(1.2.3.4 - - [x] "GET / HTTP/1.1 200 1 - ua)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = Combined(c.line);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(r->user_agent, c.ua);
    else
      EXPECT_EQ(r.error().message, kErrBadFormat);
  }
  for (std::string_view l : {R"({"user_agent":"open)", R"({"user_agent":"a\"})"}) {
    auto j = JSONLog(l);
    ASSERT_FALSE(j.has_value()) << l;
    EXPECT_FALSE(j.error().message.empty());
  }
}

TEST(HostileInput, NulBytes) {
  // Text: NUL is an ordinary byte of whatever field holds it.
  auto t = Combined("1.2.3.4\0x - - "s + kTime + " \"GET /a\0b HTTP/1.1\" 200 1 \"\0\" \"u\0a\""s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->remote_addr, "1.2.3.4\0x"s);
  EXPECT_EQ(t->path, "/a\0b"s);
  EXPECT_EQ(t->referer, "\0"s);
  EXPECT_EQ(t->user_agent, "u\0a"s);
  EXPECT_EQ(t->time, kOct10);
  // A NUL where the time is: no time, so the current time.
  const int64_t before = std::time(nullptr);
  auto t2 = Combined("1.2.3.4 [\0] \"GET / HTTP/1.1\" 200 1 \"-\" \"ua\""s);
  ASSERT_TRUE(t2.has_value());
  EXPECT_GE(t2->time, before);

  // JSON: an escaped NUL is a character of the value; a raw one (a control
  // character inside a string, or a byte outside one) fails the line.
  auto j = JSONLog(R"({"user_agent":"u\u0000a","status":200})");
  ASSERT_TRUE(j.has_value()) << j.error().message;
  EXPECT_EQ(j->user_agent, "u\0a"s);
  for (const std::string& l : {"{\"user_agent\":\"u\0a\"}"s, "{\"status\":200}\0"s, "{\0}"s}) {
    SCOPED_TRACE(::testing::PrintToString(l));
    EXPECT_FALSE(JSONLog(l).has_value());
  }
  // A NUL before the object: not JSON.
  EXPECT_EQ(JSONLog("\0{}"s).error().message, kErrNotJSON);
}

// nginx logs IPv6 clients without brackets; proxies and CDNs sometimes add
// them (and a port). Over a unix socket nginx logs the client as "unix:".
TEST(HostileInput, IPv6AndUnixClients) {
  const std::string tail = " - - " + kTime + R"( "GET / HTTP/1.1" 200 1 "-" "ua")";
  struct Case {
    std::string line;
    std::string remote, real;
  } text[] = {
      {"2001:db8::1" + tail, "2001:db8::1", "2001:db8::1"},
      {"::1" + tail, "::1", "::1"},
      {"::ffff:192.0.2.1" + tail, "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"[2001:db8::1]" + tail, "[2001:db8::1]", "[2001:db8::1]"},  // as logged
      {"unix:" + tail, "unix:", "unix:"},
      // The trailing real address is taken as logged (only '-' is trimmed);
      // from a forwarded-for list, its first entry.
      {"::1" + tail + " \"2001:db8::7, ::1\"", "::1", "2001:db8::7"},
      {"::1" + tail + " [2001:db8::7]", "::1", "[2001:db8::7]"},
      {"unix:" + tail + " 203.0.113.7", "unix:", "203.0.113.7"},
  };
  for (const auto& c : text) {
    SCOPED_TRACE(c.line);
    auto r = Combined(c.line);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->remote_addr, c.remote);
    EXPECT_EQ(r->real_ip, c.real);
    EXPECT_EQ(r->time, kOct10);  // the colons of an address are no time
  }

  struct JCase {
    std::string line;
    std::string real;
    bool cdn;
  } json[] = {
      {R"({"remote_addr":"2001:db8::1"})", "2001:db8::1", false},
      {R"({"remote_addr":"[2001:db8::1]"})", "[2001:db8::1]",
       false},  // brackets go only from candidates
      {R"({"remote_addr":"unix:"})", "unix:", false},
      {R"({"remote_addr":"unix:","x_real_ip":"203.0.113.7"})", "203.0.113.7", true},
      {R"({"remote_addr":"::1","x_forwarded_for":"2001:db8::7, ::1"})", "2001:db8::7", true},
      {R"({"remote_addr":"::1","x_forwarded_for":"[2001:db8::7], ::1"})", "2001:db8::7", true},
      // A bracketed address with a port: only the outer brackets go (ports
      // are not cut off, for IPv4 neither).
      {R"({"remote_addr":"::1","true_client_ip":"[2001:db8::7]:443"})", "2001:db8::7]:443", true},
  };
  for (const auto& c : json) {
    SCOPED_TRACE(c.line);
    auto r = JSONLog(c.line);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->real_ip, c.real);
    EXPECT_EQ(r->is_cdn, c.cdn);
  }
}

// The Common Log Format ends after the body size: it has no referer and no
// user agent. The text parser needs at least the referer after the request
// (three tokens after it), so such a line does not parse. That is the
// format's rule, not a bug: configure nginx's "combined" format or a JSON one.
TEST(HostileText, CommonLogFormatFails) {
  for (const std::string& l :
       {"127.0.0.1 - frank " + kTime + R"( "GET /apache_pb.gif HTTP/1.0" 200 2326)",
        "127.0.0.1 - - " + kTime + R"( "GET / HTTP/1.0" 200 2326)"}) {
    auto r = Combined(l);
    ASSERT_FALSE(r.has_value()) << l;
    EXPECT_EQ(r.error().message, kErrBadFormat);
  }
  // With a referer but no agent it parses, with an empty agent.
  auto r = Combined("127.0.0.1 - - " + kTime + R"( "GET / HTTP/1.0" 200 2326 "-")");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->user_agent, "");
}

}  // namespace
}  // namespace kestrovan::parse
