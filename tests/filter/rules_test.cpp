/*
 * Tests the page filter. Rec builds a record that passes every default rule, and each case changes
 * one field to see whether IsPage keeps it. Rules::New fills the asset-extension, excluded-URI and
 * page-extension lists and leaves the method, status, user-agent, host and IP lists empty.
 * IsPageURI, matchURI and normalizeExts are also checked on their own.
 */
#include "filter/rules.h"

#include <gtest/gtest.h>

namespace kestrovan::filter {
namespace {

// No field holds a value named by any list set in IsPageOptionalLists, so in each case only the
// changed field can decide the result.
model::AccessRecord Rec(std::string path) {
  model::AccessRecord r;
  r.path = std::move(path);
  r.uri = r.path;
  r.method = "GET";
  r.status = 200;
  r.user_agent = "Mozilla/5.0";
  r.remote_addr = r.real_ip = "1.2.3.4";
  r.host = "example.com";
  return r;
}

TEST(Rules, Defaults) {
  Rules r = Rules::New();
  // Counts and positions pin the default order: ".icon" is at index 6 and plain ".ico" is absent,
  // which is why "/x.ico" is a page below.
  ASSERT_EQ(r.exts.size(), 14u);
  EXPECT_EQ(r.exts.front(), ".png");
  EXPECT_EQ(r.exts[6], ".icon");
  EXPECT_EQ(r.exts.back(), ".svg");
  EXPECT_EQ(r.uris, std::vector<std::string>{"/favicon.ico"});
  ASSERT_EQ(r.page_exts.size(), 11u);
  EXPECT_EQ(r.page_exts.back(), ".net");
  EXPECT_TRUE(r.methods.empty() && r.status.empty() && r.ua.empty() && r.hosts.empty() &&
              r.ips.empty());
}

// Extensions match case-insensitively and only as the last suffix ("/static/app.js.map" stays a
// page). The URI list matches exactly, so "/FAVICON.ICO" passes.
TEST(Rules, IsPageDefaults) {
  Rules r = Rules::New();
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/img/Logo.PNG", false},
      {"/favicon.ico", false},
      {"/FAVICON.ICO", true},
      {"/index.html", true},
      {"/a/b", true},
      {"/app.js", false},
      {"/font.WOFF2", false},
      {"/x.ico", true},
      {"/x.icon", false},
      {"", true},
      {"/", true},
      {"/png", true},
      {"/static/app.js.map", true},
  };
  for (const auto& c : cases) EXPECT_EQ(r.IsPage(Rec(c.path)), c.want) << c.path;
}

// Methods and hosts compare case-insensitively, and user agents match as case-insensitive
// substrings ("UptimeRobot" inside "uptimerobot/2.0"). An IP entry excludes a record whose real_ip
// or remote_addr equals it.
TEST(Rules, IsPageOptionalLists) {
  Rules r = Rules::New();
  r.methods = {"head"};
  r.status = {404};
  r.ua = {"", "UptimeRobot"};
  r.hosts = {"Internal.Example"};
  r.ips = {"", "10.0.0.1"};

  auto rec = Rec("/a");
  EXPECT_TRUE(r.IsPage(rec));
  auto head = Rec("/a");
  head.method = "HEAD";
  EXPECT_FALSE(r.IsPage(head));
  auto missing = Rec("/a");
  missing.status = 404;
  EXPECT_FALSE(r.IsPage(missing));
  auto robot = Rec("/a");
  robot.user_agent = "Mozilla/5.0 (compatible; uptimerobot/2.0)";
  EXPECT_FALSE(r.IsPage(robot));
  auto host = Rec("/a");
  host.host = "internal.example";
  EXPECT_FALSE(r.IsPage(host));
  auto real = Rec("/a");
  real.real_ip = "10.0.0.1";
  EXPECT_FALSE(r.IsPage(real));
  auto remote = Rec("/a");
  remote.remote_addr = "10.0.0.1";
  EXPECT_FALSE(r.IsPage(remote));
  auto empty_addr = Rec("/a");  // the empty IPs entry must not match empty addresses
  empty_addr.real_ip.clear();
  empty_addr.remote_addr.clear();
  EXPECT_TRUE(r.IsPage(empty_addr));
}

// Query strings are ignored and only the last segment's extension counts: "/v1.2/list" has none
// and is a page, and "/x.php?y=1.css" is judged by ".php".
TEST(Rules, IsPageURI) {
  Rules r = Rules::New();
  struct Case {
    const char* uri;
    bool want;
  } cases[] = {
      {"/", true},
      {"", true},
      {"/blog/", true},
      {"/blog/post", true},
      {"/blog/post?x=a.b", true},
      {"/a.php", true},
      {"/A.HTML", true},
      {"/x.net", true},
      {"/style.css", false},
      {"/api/data.json", false},
      {"/v1.2/list.xml", false},
      {"/v1.2/list", true},
      {"index.shtml", true},
      {"?a=b.css", true},
      {"/x.php?y=1.css", true},
      {"noslash.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.IsPageURI(c.uri), c.want) << c.uri;
}

// A '*' matches any run of characters, including slashes and no characters at all. Literal parts
// are case-sensitive and anchored at both ends. For "/ab*b" against "/ab", the prefix uses all
// three characters, which leaves no room for the trailing "b".
TEST(Rules, MatchURI) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"/static/*", "/static/a/b.js", true},
      {"/static/*.js", "/static/x.css", false},
      {"/static/*.js", "/static/a/b.js", true},
      {"/a*b*c", "/axxbyyc", true},
      {"/a*b*c", "/axxcyyb", false},
      {"*", "", true},
      {"*", "/anything", true},
      {"", "", false},
      {"", "/", false},
      {"/favicon.ico", "/favicon.ico", true},
      {"/favicon.ico", "/FAVICON.ICO", false},
      {"/favicon.ico", "/favicon.ico/", false},
      {"*.php", "/x/y.php", true},
      {"/a**b", "/ab", true},
      {"/x/*", "/x", false},
      // A trailing part must lie after the earlier ones, not overlap them.
      {"/ab*b", "/ab", false},
      {"/ab*b", "/abb", true},
      {"/ab*b", "/abxyb", true},
      {"/a*bc*bc", "/abc", false},
      {"/a*bc*bc", "/abcbc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchURI(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
}

// An empty extension list empties only exts and keeps the one default URI. An empty third list
// leaves no page extensions.
TEST(Rules, NewWithGivenLists) {
  Rules none = Rules::New(std::vector<std::string>{});
  EXPECT_TRUE(none.exts.empty());
  EXPECT_TRUE(none.IsPage(Rec("/a.png")));
  EXPECT_EQ(none.uris.size(), 1u);

  Rules custom = Rules::New(std::vector<std::string>{" MAP ", ".Gz"},
                            std::vector<std::string>{"/health*"}, std::vector<std::string>{});
  EXPECT_EQ(custom.exts, (std::vector<std::string>{".map", ".gz"}));
  EXPECT_FALSE(custom.IsPage(Rec("/a.js.MAP")));
  EXPECT_TRUE(custom.IsPage(Rec("/a.png")));
  EXPECT_FALSE(custom.IsPage(Rec("/healthz")));
  EXPECT_TRUE(custom.IsPage(Rec("/favicon.ico")));
  EXPECT_FALSE(custom.IsPageURI("/a.html"));  // no page extensions left
  EXPECT_TRUE(custom.IsPageURI("/a"));
}

// Entries are trimmed and lower-cased, and blank entries are dropped. A dot goes in front even of
// "b.Z", which becomes ".b.z".
TEST(Rules, NormalizeExts) {
  EXPECT_EQ(normalizeExts({" PNG ", "jpg", ""}), (std::vector<std::string>{".png", ".jpg"}));
  EXPECT_EQ(normalizeExts({".Css", "\t", "b.Z"}), (std::vector<std::string>{".css", ".b.z"}));
  EXPECT_TRUE(normalizeExts({}).empty());
}

}  // namespace
}  // namespace kestrovan::filter
