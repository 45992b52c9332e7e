// The auto-detecting line dispatch on hostile lines: escapes nginx writes
// when a JSON log format lacks escape=json, bytes that are not UTF-8 in a
// syslog prefix, NUL bytes, and lines of megabytes.
#include <gtest/gtest.h>

#include <string>

#include "parse/detect.h"

namespace kestrovan::parse {
namespace {

using namespace std::string_literals;

const std::string kSyslog = "<190>Dec 15 10:00:00 web1 nginx: ";
const std::string kText =
    R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0800] "GET /a HTTP/1.1" 200 1 "-" "ua")";

TEST(ParseLineHostile, AutoMode) {
  struct Case {
    std::string name;
    std::string line;
    std::string err;     // empty: the line parses
    std::string source;  // when it parses
    std::string uri;     // when it parses
  } cases[] = {
      // A JSON format without escape=json: nginx writes \x22 for a quote,
      // which is no JSON escape. A line starting with '{' is JSON or nothing.
      {"hex escape, bare", R"({"uri":"/a","user_agent":"\x22x\x22"})", "*", "", ""},
      // After a syslog header the JSON behind it fails too (the header's
      // words never make a text line).
      {"hex escape, syslog", kSyslog + R"({"uri":"/a","user_agent":"\x22x\x22"})", "*", "", ""},
      {"tag not UTF-8", "<190>Dec 15 10:00:00 web1 ngi\xFFnx: {\"uri\":\"/x\"}", "",
       "socket:ngi\xFFnx", "/x"},
      {"NUL prefix", "\0{\"uri\":\"/x\"}"s, "", "socket", "/x"},
      {"NUL in tag", "web1 ng\0x: {\"uri\":\"/x\"}"s, "", "socket:ng\0x"s, "/x"},
      {"NUL only", "\0"s, "格式不合法", "", ""},
      {"blank with CR", " \r\n\t", "空行", "", ""},
      {"text with a brace in the agent", kText.substr(0, kText.size() - 1) + " {\"a\":1}\"", "",
       "file", "/a"},
      {"unix client after prefix", kSyslog + R"({"remote_addr":"unix:","uri":"/u"})", "",
       "socket:nginx", "/u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::AccessRecord r;
    Status st = ParseLine(c.line, LineFormat::kAuto, r);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message;
      EXPECT_EQ(r.source, c.source);
      EXPECT_EQ(r.uri, c.uri);
    } else {
      ASSERT_FALSE(st.has_value());
      if (c.err != "*") {
        EXPECT_EQ(st.error().message, c.err);
      }
    }
  }
}

// Lines up to the reader's limit (4 MiB less one byte) go through whole.
TEST(ParseLineHostile, FourMegabyteLines) {
  const size_t budget = (4u << 20) - 1;
  {
    const std::string head = kSyslog + R"({"uri":"/big","user_agent":")";
    const std::string line = head + std::string(budget - head.size() - 2, 'u') + "\"}";
    ASSERT_EQ(line.size(), budget);
    model::AccessRecord r;
    ASSERT_TRUE(ParseLine(line, LineFormat::kAuto, r));
    EXPECT_EQ(r.source, "socket:nginx");
    EXPECT_EQ(r.user_agent.size(), budget - head.size() - 2);
  }
  {
    // A text line with a brace near its start: the JSON attempt fails fast
    // and the text parser reads the whole line.
    const std::string head =
        R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0800] "GET /{x} HTTP/1.1" 200 1 "-" ")";
    const std::string line = head + std::string(budget - head.size() - 1, 'a') + "\"";
    model::AccessRecord r;
    ASSERT_TRUE(ParseLine(line, LineFormat::kAuto, r));
    EXPECT_EQ(r.source, "file");
    EXPECT_EQ(r.path, "/{x}");
    EXPECT_EQ(r.user_agent.size(), budget - head.size() - 1);
  }
}

}  // namespace
}  // namespace kestrovan::parse
