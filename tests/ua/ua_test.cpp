/*
 * Tests the user-agent classifier through two entry points, Parse and ParsePlain. A fixed table
 * pins the (device, browser, os) triple each must return for known strings. A randomized test
 * builds strings from fragments and requires the two to agree on every one, so a shortcut in Parse
 * cannot drift from the plain rule unnoticed.
 */
#include "ua/ua.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestrovan::ua {

// Readable failure messages (found by gtest through the argument's namespace).
void PrintTo(const Class& c, std::ostream* os) {
  *os << "(" << c.device << ", " << c.browser << ", " << c.os << ")";
}

namespace {

// One table row: the input text and the whole triple expected for it.
struct Case {
  const char* ua;
  Class want;
};

// Edge cases covered here: empty and "-" give other/unknown/other, and text that matches nothing
// defaults to pc. Command-line clients are pc with os other. The same tablet string is mobile with
// "Mobile/" and pc without it.
const Case kCases[] = {
    {"", {"other", "unknown", "other"}},
    {"-", {"other", "unknown", "other"}},
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
     {"mobile", "Safari", "iOS"}},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
     {"pc", "Edge", "Windows 10"}},
    {"Mozilla/5.0 (Linux; Android 13; V2203A Build/TP1A.220624.014; wv) AppleWebKit/537.36 (KHTML, "
     "like Gecko) Version/4.0 Chrome/107.0.5304.141 Mobile Safari/537.36 XWEB/5023 "
     "MMWEBSDK/20230202 "
     "MMWEBID/2585 MicroMessenger/8.0.33.2320(0x28002135) WeChat/arm64 Weixin NetType/WIFI "
     "Language/zh_CN ABI/arm64",
     {"mobile", "WeChat", "Android"}},
    {"curl/8.0", {"pc", "curl", "other"}},
    {"Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/16.6 Mobile/15E148 Safari/604.1",
     {"mobile", "Safari", "iPadOS"}},
    {"Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/16.6 Safari/604.1",
     {"pc", "Safari", "iPadOS"}},
    {"Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko",
     {"pc", "IE", "Windows"}},
    {"Mozilla/5.0 (Windows NT 11.0; Win64; x64) Gecko/20100101 Firefox/121.0",
     {"pc", "Firefox", "Windows 11"}},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     {"pc", "Chrome", "macOS"}},
    {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
     {"pc", "Firefox", "Ubuntu"}},
    {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     {"pc", "Chrome", "ChromeOS"}},
    {"Mozilla/5.0 (Linux; Android 10; HarmonyOS; ELS-AN00) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/99.0 Mobile Safari/537.36 OPR/70.0",
     {"mobile", "Opera", "HarmonyOS"}},
    {"Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/86.0 "
     "Safari/537.36 QIHU 360SE",
     {"pc", "360Browser", "Windows 10"}},
    {"python-requests/2.31.0", {"pc", "PythonRequests", "other"}},
    {"Go-http-client/1.1", {"pc", "GoHTTPClient", "other"}},
    {"okhttp/4.9.0", {"pc", "OkHttp", "other"}},
    {"PostmanRuntime/7.36.0", {"pc", "Postman", "other"}},
    {"Wget/1.21.3", {"pc", "Wget", "other"}},
    {"Mozilla/5.0 (X11; Linux x86_64) Chromium/119.0 Chrome/119.0 Safari/537.36",
     {"pc", "Chromium", "Linux"}},
    {"Opera/9.80 (J2ME/MIDP; Opera Mini/9.80 (S60; SymbOS; Opera Mobi/23.348; U; en) Presto/2.5.25",
     {"mobile", "Opera", "other"}},
    {"something else entirely", {"pc", "unknown", "other"}},
    {"\xe4\xb8\xad\xe6\x96\x87 ANDROID", {"mobile", "unknown", "Android"}},
};

TEST(Parse, Table) {
  for (const auto& c : kCases) {
    // Streaming c.ua names the failing input, while PrintTo shows the two triples.
    EXPECT_EQ(Parse(c.ua), c.want) << c.ua;
    EXPECT_EQ(ParsePlain(c.ua), c.want) << c.ua;
  }
}

// Parse takes a one-pass shortcut; it must agree with the plain rule on any text.
TEST(Parse, SameAsPlainRule) {
  // Fragments that overlap or differ only in case. Parts like "Windows NT 1" combine with "0" or
  // "1" into version strings such as Windows NT 10 and 11.
  const char* pieces[] = {"Mobile", "Safari",       "Chrome",    "Edg/",       "edga/", "CPU OS",
                          "iPad",   "Windows NT 1", "0",         "1",          " ",     "Linux",
                          "cros",   "OPR/",         "Opera",     "mqqbrowser", "qq",    "Trident",
                          "MSIE",   "HarmonyOS",    "iphone os", "\xff",       "A",     "/"};
  // A fixed seed means every run checks the same 20000 strings, so a failure reproduces.
  std::mt19937 rng(11);
  // Each string has zero to eight fragments, so the empty string is among the inputs.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), len(0, 8);
  for (int i = 0; i < 20000; ++i) {
    std::string ua;
    for (size_t n = len(rng); n > 0; --n) ua += pieces[pick(rng)];
    // ASSERT stops at the first disagreement, so one string is printed instead of many.
    ASSERT_EQ(Parse(ua), ParsePlain(ua)) << ua;
  }
}

}  // namespace
}  // namespace kestrovan::ua
