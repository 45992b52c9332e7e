// Lines with a syslog header, as nginx, rsyslog, syslog-ng and Vector send
// them, parsed as the line behind the header would be, with the tag kept.
#include <gtest/gtest.h>

#include <string>

#include "parse/detect.h"

namespace kestrovan::parse {
namespace {

constexpr int64_t kDec18 = 1797552900;  // 18/Dec/2026:00:15:00 +0000
constexpr const char* kText =
    R"(192.0.2.1 - - [18/Dec/2026:00:15:00 +0000] "GET /x HTTP/1.1" 200 5 "-" "curl/8.0")";
constexpr const char* kJSON =
    R"({"remote_addr":"192.0.2.1","uri":"/x","status":200,"msec":1797552900.5})";

TEST(SyslogLines, ParsedAsTheLineBehindTheHeader) {
  const std::string text = kText;
  const std::string json = kJSON;
  struct Case {
    std::string line;
    std::string mode;
    std::string source;  // "" when the line must fail
  } cases[] = {
      // The line of the report: stored under its own time and client.
      {"<190>Dec 18 00:15:00 web1 nginx: " + text, "auto", "socket:nginx"},
      {"<190>Dec 18 00:15:00 web1 nginx: " + json, "auto", "socket:nginx"},
      {"<190>Dec 18 00:15:00 web1 edge-7: " + text, "combined", "socket:edge-7"},
      {"<190>Dec 18 00:15:00 web1 nginx: " + json, "json", "socket:nginx"},
      {"<190>Dec 18 00:15:00 nginx: " + text, "auto", "socket:nginx"},
      {"<190>2026-12-18T00:15:00.5+00:00 web1 nginx: " + text, "auto", "socket:nginx"},
      {"<190>1 2026-12-18T00:15:00Z web1 nginx 77 - - " + text, "auto", "socket:nginx"},
      {"<190>1 2026-12-18T00:15:00Z web1 nginx 77 - [a b=\"]\"] " + json, "auto", "socket:nginx"},
      {"<190>1 2026-12-18T00:15:00Z web1 - - - - " + text, "auto", "socket"},
      {"<190>Dec 18 00:15:00 web1 " + text, "auto", "socket"},
      {"Dec 18 00:15:00 web1 nginx[12]: " + text, "auto", "socket:nginx"},
      // The mode names what is behind the header.
      {"<190>Dec 18 00:15:00 web1 nginx: " + text, "json", ""},
      {"<190>Dec 18 00:15:00 web1 nginx: " + json, "combined", ""},
      {"<190>Dec 18 00:15:00 web1 nginx: garbage", "auto", ""},
  };
  model::AccessRecord r;
  for (const Case& c : cases) {
    const Status st = ParseLine(c.line, LineFormatOf(c.mode), r);
    if (c.source.empty()) {
      EXPECT_FALSE(st) << c.line;
      EXPECT_TRUE(r.remote_addr.empty()) << c.line;
      continue;
    }
    ASSERT_TRUE(st) << c.line << ": " << st.error().message;
    EXPECT_EQ(r.time, kDec18) << c.line;
    EXPECT_EQ(r.remote_addr, "192.0.2.1") << c.line;
    EXPECT_EQ(r.real_ip, "192.0.2.1") << c.line;
    EXPECT_EQ(r.uri, "/x") << c.line;
    EXPECT_EQ(r.status, 200) << c.line;
    EXPECT_EQ(r.source, c.source) << c.line;
  }
}

TEST(SyslogLines, NothingBehindTheHeaderIsABlankLine) {
  model::AccessRecord r;
  for (const char* line : {"<190>Dec 18 00:15:00 web1 nginx: ", "<165>1 - - - - - -"}) {
    const Status st = ParseLine(line, LineFormat::kAuto, r);
    ASSERT_FALSE(st) << line;
    EXPECT_EQ(st.error().kind, Error::Kind::kEmptyLine) << line;
  }
}

}  // namespace
}  // namespace kestrovan::parse
