/*
 * Classifies a user agent into a device class, a browser and an OS by keyword. The three tables
 * feed one KeywordIndex, built once, in which each keyword is tagged with its group and its table
 * row. Parse asks the index for one hit per group and maps each row number back to its table's
 * name. ParsePlain reaches the same result by lower-casing a copy and searching the tables row by
 * row.
 */
#include "ua/ua.h"

#include <array>

#include "base/keyword_index.h"

namespace kestrovan::ua {
namespace {

struct Row {
  std::string_view keyword;
  std::string_view name;
};

// Any of these makes the device "mobile".
constexpr std::array<std::string_view, 10> kMobile = {
    "mobile",    "android",    "iphone",     "ipod",     "windows phone",
    "harmonyos", "blackberry", "opera mini", "iemobile", "symbian"};

// First matching row wins. Order matters: in-app and vendor browsers announce
// "chrome" and "safari" too, so Chrome and Safari come after all of them.
constexpr std::array<Row, 31> kBrowsers = {{
    {"micromessenger", "WeChat"},
    {"wxwork", "WeCom"},
    {"dingtalk", "DingTalk"},
    {"qqbrowser", "QQBrowser"},
    {"mqqbrowser", "QQBrowser"},
    {"ucbrowser", "UCBrowser"},
    {"quark", "Quark"},
    {"baidubrowser", "BaiduBrowser"},
    {"sogoumobilebrowser", "SogouBrowser"},
    {"metasr", "SogouBrowser"},
    {"maxthon", "Maxthon"},
    {"lbbrowser", "LiebaoBrowser"},
    {"qihoobrowser", "360Browser"},
    {"360se", "360Browser"},
    {"360ee", "360Browser"},
    {"edg/", "Edge"},
    {"edga/", "Edge"},
    {"opr/", "Opera"},
    {"opera", "Opera"},
    {"chromium", "Chromium"},
    {"chrome", "Chrome"},
    {"firefox", "Firefox"},
    {"msie", "IE"},
    {"trident", "IE"},
    {"safari", "Safari"},
    {"curl", "curl"},
    {"wget", "Wget"},
    {"python-requests", "PythonRequests"},
    {"go-http-client", "GoHTTPClient"},
    {"okhttp", "OkHttp"},
    {"postmanruntime", "Postman"},
}};

// First matching row wins: "windows" catches what the two NT rows miss.
constexpr std::array<Row, 12> kOS = {{
    {"harmonyos", "HarmonyOS"},
    {"windows nt 10", "Windows 10"},
    {"windows nt 11", "Windows 11"},
    {"windows", "Windows"},
    {"android", "Android"},
    {"iphone os", "iOS"},
    {"ipad", "iPadOS"},
    {"cpu os", "iOS"},
    {"mac os x", "macOS"},
    {"cros", "ChromeOS"},
    {"ubuntu", "Ubuntu"},
    {"linux", "Linux"},
}};

// Each group's value is both its tag in the index and its slot in Parse's three-entry hit array,
// so the values must stay 0, 1 and 2.
enum Group { kMobileGroup = 0, kBrowserGroup = 1, kOSGroup = 2 };

const text::KeywordIndex& Index() {
  // Built on first use under static-initialization rules. Mobile keywords all carry row 0, since
  // only whether one matched counts. Browser and OS keywords carry their row, so a hit maps back
  // to that table's name. Build runs after every Add.
  static const text::KeywordIndex kIndex = [] {
    text::KeywordIndex i;
    for (auto k : kMobile) i.Add(kMobileGroup, k, 0);
    for (size_t r = 0; r < kBrowsers.size(); ++r)
      i.Add(kBrowserGroup, kBrowsers[r].keyword, static_cast<int>(r));
    for (size_t r = 0; r < kOS.size(); ++r) i.Add(kOSGroup, kOS[r].keyword, static_cast<int>(r));
    i.Build();
    return i;
  }();
  return kIndex;
}

}  // namespace

Class Parse(std::string_view user_agent) {
  // Empty or "-" gives device "other", which no other path produces.
  if (user_agent.empty() || user_agent == "-") return {"other", "unknown", "other"};
  std::array<int, 3> hit;
  // FindFirst fills each group's slot with a row number or kNone.
  Index().FindFirst(user_agent, hit);
  Class c;
  c.device = hit[kMobileGroup] != text::KeywordIndex::kNone ? "mobile" : "pc";
  c.browser = hit[kBrowserGroup] != text::KeywordIndex::kNone
                  ? kBrowsers[static_cast<size_t>(hit[kBrowserGroup])].name
                  : "unknown";
  c.os = hit[kOSGroup] != text::KeywordIndex::kNone ? kOS[static_cast<size_t>(hit[kOSGroup])].name
                                                    : "other";
  return c;
}

// Plain reference form of Parse: one substring search per keyword on a
// lower-cased copy. Kept for tests and benchmarks that check Parse against it.
Class ParsePlain(std::string_view user_agent) {
  if (user_agent.empty() || user_agent == "-") return {"other", "unknown", "other"};
  // Only ASCII A to Z are lowered and other bytes stay as they are; this is enough because every
  // keyword is lower-case ASCII.
  std::string lower(user_agent);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  Class c{"pc", "unknown", "other"};
  for (auto k : kMobile)
    if (lower.find(k) != std::string::npos) {
      c.device = "mobile";
      break;
    }
  // Row order decides. An Edge agent that also carries Chrome/ and Safari/ matches "edg/" (row 15)
  // before "chrome" (row 20), so its name is Edge.
  for (const auto& r : kBrowsers)
    if (lower.find(r.keyword) != std::string::npos) {
      c.browser = r.name;
      break;
    }
  // For "Windows NT 6.1" neither NT row matches, so "windows" gives Windows. "Windows NT 10.0"
  // stops at the Windows 10 row.
  for (const auto& r : kOS)
    if (lower.find(r.keyword) != std::string::npos) {
      c.os = r.name;
      break;
    }
  return c;
}

}  // namespace kestrovan::ua
