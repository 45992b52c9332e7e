/*
 * Checks spider::Matcher against PlainMatch, a reference scan that lower-cases the agent and
 * returns the first row holding a non-empty key. Match must give the same row as that scan for
 * fixed agents and for thousands of random ones, on the built-in table and on a tricky custom
 * table. The built-in table is also checked for ids, lower-case keys and hosts on verifiable rows.
 * IsFake is run with a counting verifier to show when an address lookup is made and when it is
 * skipped.
 */
#include "spider/matcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "base/text.h"

namespace kestrovan::spider {
namespace {

// The plain rule: lower-case, then the first row with a contained keyword.
const Def* PlainMatch(const std::vector<Def>& defs, std::string_view ua) {
  // An empty agent and a lone dash both count as no crawler, before any lower-casing.
  if (ua.empty() || ua == "-") return nullptr;
  std::string lower = text::ToLower(ua);
  // Row order breaks ties, not key length: "...bingbot/2.0) Googlebot/2.1" holds keys of rows 2
  // and 6 and yields row 2, which is scanned first.
  for (const auto& d : defs)
    for (const auto& k : d.ua_keys)
      if (!k.empty() && lower.find(k) != std::string::npos) return &d;
  return nullptr;
}

TEST(Matcher, BuiltinTable) {
  const auto& defs = BuiltinDefs();
  ASSERT_EQ(defs.size(), 14u);
  for (size_t i = 0; i < defs.size(); ++i) {
    // Ids run 1..14 in table order, so the tests below reach the row with id n as defs[n-1].
    EXPECT_EQ(defs[i].id, static_cast<int64_t>(i + 1));
    EXPECT_FALSE(defs[i].ua_keys.empty());
    // Only the agent is lower-cased, so an upper-case key could never match.
    for (const auto& k : defs[i].ua_keys) EXPECT_EQ(k, text::ToLower(k));
    // Every verifiable row names its operator's domains; row 3 has none.
    if (defs[i].lookup) {
      // IsFake returns false without a lookup when a row's host is empty, so such a row would
      // never be checked.
      EXPECT_FALSE(defs[i].host.empty()) << defs[i].name;
    }
  }
  EXPECT_EQ(defs[0].name, "百度");
  EXPECT_EQ(defs[2].name, "360");
  EXPECT_FALSE(defs[2].lookup);
  EXPECT_EQ(defs[13].name, "Semrush");
}

TEST(Matcher, Match) {
  Matcher m(BuiltinDefs());
  struct Case {
    const char* ua;
    int64_t want;  // 0: no crawler
  } cases[] = {
      {"Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)", 1},
      {"Mozilla/5.0 (compatible; bingbot/2.0) Googlebot/2.1", 2},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", 2},
      {"Mediapartners-Google", 2},
      {"Mozilla/5.0 (compatible; 360Spider)", 3},
      {"Sogou web spider/4.0(+http://www.sogou.com/docs/help/webmasters.htm#07)", 4},
      {"Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)", 5},
      {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", 6},
      {"Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile "
       "Safari/537.36 "
       "(compatible; Bytespider; spider-feedback@bytedance.com)",
       7},
      {"Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)", 8},
      {"Mozilla/5.0 (compatible; YandexMetrika/2.0)", 8},
      {"YisouSpider", 9},
      {"DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)", 10},
      {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", 11},
      {"Twitterbot/1.0", 12},
      {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)", 13},
      {"Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)", 14},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
       0},
      {"-", 0},
      {"", 0},
      {"BAIDUSPIDER", 1},
      {"baiduspide", 0},
  };
  // "BAIDUSPIDER" matches and "baiduspide" does not: case is ignored, but the whole key must be
  // present.
  for (const auto& c : cases) {
    const Def* d = m.Match(c.ua);
    // Each agent is checked against both the reference scan and the hand-written id.
    EXPECT_EQ(d ? d->id : 0, [&] {
      const Def* p = PlainMatch(BuiltinDefs(), c.ua);
      return p ? p->id : 0;
    }()) << c.ua;
    if (c.want == 0) {
      EXPECT_EQ(d, nullptr) << c.ua;
    } else {
      ASSERT_NE(d, nullptr) << c.ua;
      EXPECT_EQ(d->id, c.want) << c.ua;
    }
  }
}

TEST(Matcher, SameAsPlainRule) {
  // Custom table with overlapping keywords, an empty keyword and an upper-case
  // keyword (which can never be contained in a lower-cased text).
  std::vector<Def> defs = {
      {1, "a", {"", "bot/"}, "", false},
      {2, "b", {"robot", "Bot"}, "", false},
      {3, "c", {"ro", "b"}, "", false},
  };
  // With rows in this order, "ROBOT" lower-cases to "robot", has no "bot/", and matches row 2's
  // "robot". "Bot/" becomes "bot/" and matches row 1, and "ro" alone falls to row 3.
  Matcher custom(defs);
  Matcher builtin(BuiltinDefs());
  const char* pieces[] = {"Bot/",   "ro",        "b",   "ROBOT", "x",       " ",
                          "yandex", "GoogleBot", "360", "sogou", " spider", "msnbot"};
  auto id = [](const Def* d) { return d ? d->id : 0; };
  // A fixed seed makes each failing agent reproducible, and lengths of 0..6 pieces include the
  // empty agent.
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), len(0, 6);
  for (int i = 0; i < 5000; ++i) {
    std::string ua;
    for (size_t n = len(rng); n > 0; --n) ua += pieces[pick(rng)];
    ASSERT_EQ(id(custom.Match(ua)), id(PlainMatch(defs, ua))) << ua;
    ASSERT_EQ(id(builtin.Match(ua)), id(PlainMatch(BuiltinDefs(), ua))) << ua;
  }
}

}  // namespace
}  // namespace kestrovan::spider

namespace kestrovan::spider {
namespace {

// Accepts one address paired with a domain having one prefix, and counts its calls so the test can
// see when IsFake asked.
class FakeVerifier : public Verifier {
 public:
  bool Verify(std::string_view addr, std::string_view domain) override {
    ++calls;
    return addr == "66.249.66.1" && domain.starts_with("googlebot.com");
  }
  int calls = 0;
};

TEST(Matcher, IsFake) {
  Matcher m(BuiltinDefs());
  const auto& defs = BuiltinDefs();
  // With no verifier set, no row is ever fake.
  for (const auto& d : defs) EXPECT_FALSE(m.IsFake("1.2.3.4", d)) << d.name;

  auto v = std::make_shared<FakeVerifier>();
  m.SetVerifier(v);
  EXPECT_FALSE(m.IsFake("66.249.66.1", defs[1]));  // verified Google address
  EXPECT_TRUE(m.IsFake("1.2.3.4", defs[1]));       // claims Google, foreign address
  EXPECT_TRUE(m.IsFake("66.249.66.1", defs[0]));   // claims Baidu
  // Each of the three checks above asked the verifier once.
  EXPECT_EQ(v->calls, 3);
  EXPECT_FALSE(m.IsFake("1.2.3.4", defs[2]));  // 360: no lookup, no domain
  EXPECT_FALSE(m.IsFake("", defs[1]));         // no address
  Def no_host{99, "x", {"x"}, "", true};
  EXPECT_FALSE(m.IsFake("1.2.3.4", no_host));
  // The count stays at three because a row without lookup, an empty address and an empty host all
  // give false without asking.
  EXPECT_EQ(v->calls, 3);

  // Clearing the verifier brings back the never-fake answer.
  m.SetVerifier(nullptr);
  EXPECT_FALSE(m.IsFake("1.2.3.4", defs[1]));
}

}  // namespace
}  // namespace kestrovan::spider
