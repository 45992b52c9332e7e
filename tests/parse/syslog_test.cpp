#include "parse/syslog.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestrovan::parse {
namespace {

constexpr const char* kText =
    R"(192.0.2.1 - - [18/Dec/2026:00:15:00 +0000] "GET /x HTTP/1.1" 200 5 "-" "curl/8.0")";

struct Case {
  std::string line;
  bool framed;
  int priority;
  int version;
  std::string hostname;
  std::string tag;
  std::string msg;
};

// What the senders users run put in front of a line, and lines that only
// look like it.
TEST(SplitSyslog, Headers) {
  const std::string t = kText;
  const Case cases[] = {
      // nginx: access_log syslog:server=...,tag=nginx (RFC 3164).
      {"<190>Dec 18 00:15:00 web1 nginx: " + t, true, 190, 0, "web1", "nginx", t},
      {"<190>Dec 18 00:15:00 web1 nginx: {\"uri\":\"/x\"}", true, 190, 0, "web1", "nginx",
       "{\"uri\":\"/x\"}"},
      // A day below 10 is padded with a space.
      {"<13>Jan  5 07:01:02 web-2.example nginx: " + t, true, 13, 0, "web-2.example", "nginx", t},
      // nginx's nohostname: the tag right after the time.
      {"<190>Dec 18 00:15:00 nginx: " + t, true, 190, 0, "", "nginx", t},
      // A tag with the sender's process id.
      {"<30>Dec 18 00:15:00 web1 nginx[4242]: " + t, true, 30, 0, "web1", "nginx", t},
      // rsyslog's forwarding format: an RFC 3339 time, the tag's colon glued.
      {"<190>2026-12-18T00:15:00.123456+00:00 web1 nginx: " + t, true, 190, 0, "web1", "nginx", t},
      {"<190>2026-12-18T00:15:00Z web1 nginx:{\"a\":1}", true, 190, 0, "web1", "nginx",
       "{\"a\":1}"},
      // No tag: the message follows the host name.
      {"<190>Dec 18 00:15:00 web1 " + t, true, 190, 0, "web1", "", t},
      // An IPv6 host name is not a tag.
      {"<190>Dec 18 00:15:00 2001:db8::1 nginx: " + t, true, 190, 0, "2001:db8::1", "nginx", t},
      // Bytes beyond ASCII in a tag or host name are taken as they are.
      {"<13>Dec 18 00:15:00 h\xC3\xA9 ngi\xFFnx: x", true, 13, 0, "h\xC3\xA9", "ngi\xFFnx", "x"},
      // No timestamp: RFC 3164 takes the rest as the message.
      {"<13>nginx: hello", true, 13, 0, "", "nginx", "hello"},
      {"<0>just text", true, 0, 0, "", "", "just text"},
      {"<191>", true, 191, 0, "", "", ""},
      // RFC 5424, as rsyslog, syslog-ng and Vector send it.
      {"<165>1 2026-12-18T00:15:00.003Z web1 nginx 4242 - - " + t, true, 165, 1, "web1", "nginx",
       t},
      {"<165>1 - - - - - -", true, 165, 1, "", "", ""},
      {"<165>1 2026-12-18T00:15:00Z web1 nginx - ID47 [exampleSDID@32473 iut=\"3\" "
       "eventSource=\"App\\\"x\\]\"][b@1 c=\"d\"] " +
           t,
       true, 165, 1, "web1", "nginx", t},
      {"<165>1 2026-12-18T00:15:00Z web1 nginx - - - \xEF\xBB\xBF" + t, true, 165, 1, "web1",
       "nginx", t},
      {"<165>12 2026-12-18T00:15:00Z h a p m - x", true, 165, 1, "h", "a", "x"},
      // Files a syslog daemon wrote: no priority, a tag required.
      {"Dec 18 00:15:00 web1 nginx: " + t, true, -1, 0, "web1", "nginx", t},
      {"2026-12-18T00:15:00+01:00 web1 nginx: " + t, true, -1, 0, "web1", "nginx", t},
      {"Dec 18 00:15:00 web1 " + t, false, -1, 0, "", "", ""},
      // Not syslog at all.
      {t, false, -1, 0, "", "", ""},
      {"{\"uri\":\"/x\"}", false, -1, 0, "", "", ""},
      {"<192>Dec 18 00:15:00 web1 nginx: x", false, -1, 0, "", "", ""},
      {"<0190>Dec 18 00:15:00 web1 nginx: x", false, -1, 0, "", "", ""},
      {"<>x", false, -1, 0, "", "", ""},
      {"<19", false, -1, 0, "", "", ""},
      {"", false, -1, 0, "", "", ""},
      // A broken RFC 5424 header is read as RFC 3164 without a timestamp.
      {"<165>1 2026 web1", true, 165, 0, "", "", "1 2026 web1"},
      {"<165>1 t h a p m [unclosed x", true, 165, 0, "", "", "1 t h a p m [unclosed x"},
      // A word longer than a tag may be is part of the message.
      {"<13>Dec 18 00:15:00 web1 " + std::string(70, 'a') + ": x", true, 13, 0, "web1", "",
       std::string(70, 'a') + ": x"},
  };
  for (const Case& c : cases) {
    SyslogMessage m;
    ASSERT_EQ(SplitSyslog(c.line, m), c.framed) << c.line;
    if (!c.framed) continue;
    EXPECT_EQ(m.priority, c.priority) << c.line;
    EXPECT_EQ(m.version, c.version) << c.line;
    EXPECT_EQ(m.hostname, c.hostname) << c.line;
    EXPECT_EQ(m.tag, c.tag) << c.line;
    EXPECT_EQ(m.msg, c.msg) << c.line;
  }
}

// Any bytes: the views stay inside the line.
TEST(SplitSyslog, HostileBytes) {
  std::mt19937 rng(7);
  const std::string seeds[] = {"<190>Dec 18 00:15:00 web1 nginx: x",
                               "<165>1 2026-12-18T00:15:00Z web1 nginx - - [a b=\"c\"] m"};
  const std::string alphabet = "<>[]\"\\: -0123456789DecT\xEF\xBB\xBF";
  for (int round = 0; round < 50000; ++round) {
    std::string line = seeds[round % 2];
    for (int k = static_cast<int>(rng() % 5); k >= 0; --k) {
      const size_t at = rng() % (line.size() + 1);
      if (rng() % 2 && at < line.size()) {
        line[at] = alphabet[rng() % alphabet.size()];
      } else {
        line.resize(at);
      }
    }
    SyslogMessage m;
    if (!SplitSyslog(line, m)) continue;
    const char* b = line.data();
    const char* e = b + line.size();
    for (std::string_view v : {m.hostname, m.tag, m.msg}) {
      if (v.empty()) continue;
      ASSERT_TRUE(v.data() >= b && v.data() + v.size() <= e) << line;
    }
  }
}

}  // namespace
}  // namespace kestrovan::parse
