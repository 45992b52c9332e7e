// Line auto-detection: forced formats, JSON behind a syslog prefix, the
// text format as the last resort.
#include "parse/detect.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrovan::parse {
namespace {

const std::string kText =
    R"(1.2.3.4 - - [14/Nov/2023:22:13:20 +0000] "GET /a HTTP/1.1" 200 100 "-" "curl/8.0")";

TEST(LineFormatOf, NamesAndTheDefault) {
  EXPECT_EQ(LineFormatOf("json"), LineFormat::kJSON);
  EXPECT_EQ(LineFormatOf("combined"), LineFormat::kCombined);
  EXPECT_EQ(LineFormatOf("auto"), LineFormat::kAuto);
  EXPECT_EQ(LineFormatOf(""), LineFormat::kAuto);
  EXPECT_EQ(LineFormatOf("JSON"), LineFormat::kAuto);
}

TEST(ParseLine, ModesAndSyslogPrefix) {
  model::AccessRecord r;
  ASSERT_TRUE(ParseLine(R"(<190>Dec 15 10:00:00 web1 nginx: {"uri":"/x","status":200})",
                        LineFormat::kAuto, r));
  EXPECT_EQ(r.source, "socket:nginx");
  EXPECT_EQ(r.uri, "/x");

  // Text before a brace that does not start valid JSON: the text parser decides.
  auto bad = ParseLine("hello {not json", LineFormat::kAuto, r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "格式不合法");

  auto blank = ParseLine(" \t ", LineFormat::kJSON, r);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, Error::Kind::kEmptyLine);

  // Forced modes do not detect.
  EXPECT_FALSE(ParseLine(R"({"uri":"/x"})", LineFormat::kCombined, r));
  EXPECT_FALSE(ParseLine(kText, LineFormat::kJSON, r));
  EXPECT_TRUE(ParseLine(kText, LineFormatOf("anything"), r));
}

TEST(SyslogTag, LastWordBeforeTheColon) {
  EXPECT_EQ(SyslogTag("<190>Dec 15 10:00:00 web1 nginx:"), "nginx");
  EXPECT_EQ(SyslogTag("  web1 nginx: "), "nginx");
  EXPECT_EQ(SyslogTag("no colon here"), "");
  EXPECT_EQ(SyslogTag(":"), "");
}

}  // namespace
}  // namespace kestrovan::parse
