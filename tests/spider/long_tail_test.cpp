/*
 * Checks the long-tail crawler list as matching sees it: every pattern compiles, family ids are
 * unique and match the registry file, the list's own example agents are recognised, and real
 * browser and in-app agents are not. All matching goes through one shared Matcher that joins the
 * built-in definitions with the long tail. Other tests compare a background build with an
 * immediate one, and run the node generator to show how it assigns ids and groups. The data comes
 * from JSON files under the source tree. The browser false-positive test skips when its files are
 * absent, but the recall and background tests fail.
 */
#include "spider/long_tail.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spider/matcher.h"
#include "support/temp_dir.h"

namespace kestrovan::spider {
namespace {

// The crawler_ids.tsv registry lives in this directory too, next to the package holding the list's
// JSON.
const std::string kListDir = std::string(KESTROVAN_SOURCE_DIR) + "/third_party/crawler-user-agents";
const std::string kList = kListDir + "/node_modules/crawler-user-agents/crawler-user-agents.json";
const std::string kBrowsers = std::string(KESTROVAN_SOURCE_DIR) +
                              "/tests/spider/data/node_modules/user-agents/dist/user-agents.json";
const std::string kParserCases =
    std::string(KESTROVAN_SOURCE_DIR) + "/tests/spider/data/node_modules/ua-parser-js/test/";

// A file that cannot be opened gives a null value. Since exceptions are turned off, bad JSON gives
// a discarded value. Both fail is_array(), so callers test that instead of catching.
nlohmann::json readJSON(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  return nlohmann::json::parse(in, nullptr, false);
}

// A missing file yields an empty string, so the substring checks that use it simply fail.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The static is built on first use and reused by every test after. The Families test expects the
// built-in definitions to win over the long tail when both match.
const Matcher& full() {
  static const Matcher kFull(BuiltinDefs(), &LongTail::Builtin());
  return kFull;
}

// Rejected counts patterns that failed to compile. Requiring Size to equal TailPatterns().size()
// means every pattern became an entry.
TEST(LongTail, EveryPatternCompiles) {
  const LongTail& t = LongTail::Builtin();
  EXPECT_EQ(t.Rejected(), 0u);
  EXPECT_GT(t.Size(), 1000u);
  EXPECT_EQ(t.Size(), TailPatterns().size());
}

// Ids above 1000 keep the list's families clear of the built-in table's ids. The two sets catch a
// duplicated id and a duplicated name separately.
TEST(LongTail, FamilyIdsAreStableAndDistinct) {
  std::set<int64_t> ids;
  std::set<std::string> names;
  for (const TailFamily& f : TailFamilies()) {
    EXPECT_GT(f.id, 1000) << f.name;  // ids below belong to the built-in table
    EXPECT_TRUE(ids.insert(f.id).second) << f.id;
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
  }
  // Every id comes from the kept registry, line for line.
  const std::string reg = readFile(kListDir + "/crawler_ids.tsv");
  // The needle needs a newline on both sides, so only a whole line matches. For example, 1002 and
  // BetaSpider look for "\n1002\tBetaSpider\n". A partial name cannot match, and neither can the
  // file's first line, which the generator test shows is a comment.
  for (const TailFamily& f : TailFamilies())
    EXPECT_NE(reg.find("\n" + std::to_string(f.id) + "\t" + f.name + "\n"), std::string::npos)
        << f.name;
}

// Recall on the list's own example agents: each must be taken for a crawler
// (by the built-in table or the list).
TEST(LongTail, RecallOnListExamples) {
  // Unlike the browser test, a missing list fails here through the ASSERT instead of skipping.
  const nlohmann::json list = readJSON(kList);
  ASSERT_TRUE(list.is_array());
  size_t all = 0, found = 0;
  std::string missed;
  for (const auto& e : list)
    for (const auto& inst : e.value("instances", nlohmann::json::array())) {
      const std::string ua = inst.get<std::string>();
      ++all;
      if (full().Match(ua) != nullptr) {
        ++found;
      } else {
        missed += "\n  " + ua;
      }
    }
  // The result is a percentage, so 1985 found of 2000 gives 99.25 and passes, while 1979 gives
  // 98.95 and fails. Missed agents are printed one per line for diagnosis.
  const double recall = 100.0 * static_cast<double>(found) / static_cast<double>(all);
  std::printf("recall on the list's examples: %zu of %zu (%.2f%%)%s\n", found, all, recall,
              missed.c_str());
  EXPECT_GE(recall, 99.0);
}

// Agents of people, from two public lists: one sampled from real traffic, and
// a parser's test cases, each with its browser family. Agents that announce
// an automated client (a headless browser, curl) are tools, not people, and
// are left out.
struct HumanAgent {
  std::string ua;
  std::string family;
};

// The parser's family name is checked first. The raw text is then searched for HeadlessChrome
// anywhere, or curl/ as a prefix, since rfind at position 0 is a starts-with test.
bool announcesAutomation(const std::string& ua, const std::string& family) {
  static const char* const kFamilies[] = {"Chrome Headless", "PhantomJS"};
  for (const char* f : kFamilies)
    if (family == f) return true;
  return ua.find("HeadlessChrome") != std::string::npos || ua.rfind("curl/", 0) == 0;
}

// Agents are deduplicated by their exact text. An empty result from any missing or malformed file
// makes the caller skip. Sampled agents get the family "sampled " plus their device category.
// Parser cases use the expected name when it is a string, and otherwise the name of the file they
// came from.
std::vector<HumanAgent> humanAgents() {
  std::vector<HumanAgent> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& ua, const std::string& family) {
    // Empty and automated agents are rejected before the set insert, so only kept agents are
    // recorded as seen.
    if (ua.empty() || announcesAutomation(ua, family) || !seen.insert(ua).second) return;
    out.push_back({ua, family});
  };
  const nlohmann::json sampled = readJSON(kBrowsers);
  if (!sampled.is_array()) return {};
  for (const auto& e : sampled)
    add(e.value("userAgent", ""), "sampled " + e.value("deviceCategory", std::string("?")));
  // Each of the parser's five test files must exist and be an array, or the whole set is dropped.
  for (const char* file : {"browser", "device", "os", "engine", "cpu"}) {
    const nlohmann::json cases = readJSON(kParserCases + file + "-test.json");
    if (!cases.is_array()) return {};
    for (const auto& c : cases) {
      const nlohmann::json expect = c.value("expect", nlohmann::json::object());
      std::string family = file;
      if (expect.contains("name") && expect["name"].is_string())
        family = expect["name"].get<std::string>();
      add(c.value("ua", ""), family);
    }
  }
  return out;
}

// Real browser agents must stay visitors: at most 0.2% taken for crawlers.
TEST(LongTail, FalsePositivesOnBrowsers) {
  // Skipping here, rather than failing, lets the suite run without the optional browser data
  // installed.
  const std::vector<HumanAgent> agents = humanAgents();
  if (agents.empty())
    GTEST_SKIP() << "browser lists missing: scripts/setup.sh --test installs them";
  std::set<std::string> families;
  size_t hits = 0;
  for (const HumanAgent& a : agents) {
    families.insert(a.family);
    // Each hit is printed with the crawler it was taken for, so a new false positive can be traced
    // to its family.
    if (const Def* d = full().Match(a.ua)) {
      ++hits;
      std::printf("%s taken for %s: %s\n", a.family.c_str(), d->name.c_str(), a.ua.c_str());
    }
  }
  // The rate is a percentage: with 5000 agents, 10 hits give exactly 0.2 and pass, while 11 fail.
  const double rate = 100.0 * static_cast<double>(hits) / static_cast<double>(agents.size());
  std::printf("false positives on browser agents: %zu of %zu, %zu families (%.2f%%)\n", hits,
              agents.size(), families.size(), rate);
  // Minimum sizes keep a truncated or nearly empty data set from passing the rate check trivially.
  EXPECT_GT(agents.size(), 1000u);
  EXPECT_GT(families.size(), 100u);
  EXPECT_LE(rate, 0.2);
}

// Browsers of people whose agents carry a crawler list's word: none is a
// crawler.
TEST(LongTail, BrowsersWithCrawlerWordsAreVisitors) {
  // Each agent contains text that some crawler pattern also uses, such as Sogou, or 008 inside an
  // Opera Mini build number.
  const char* agents[] = {
      // "Sogou" names the company's crawlers and its browsers alike.
      "Mozilla/5.0 (Linux; Android 10; V1938T Build/QP1A.190711.020; wv) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/68.0.3440.91 Mobile Safari/537.36 "
      "SogouMobileBrowser/5.28.12",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 14_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Mobile/15E148 SogouMobileBrowser/5.35.1",
      "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/86.0.4240.198 Safari/537.36 SE 2.X MetaSr 1.0",
      // A build number ending in 008 before the server version.
      "Opera/9.80 (Android; Opera Mini/7.5.39008/37.9178; U; en) Presto/2.12.423 Version/12.16",
      "Opera/9.80 (J2ME/MIDP; Opera Mini/9.80 (S60; SymbOS; Opera Mobi/39008/37.8559; U; en) "
      "Presto/2.12.423 Version/12.16",
      // Other browsers common in China.
      "Mozilla/5.0 (Linux; U; Android 11; zh-cn; PCAM00 Build/RKQ1.201217.002) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/89.0.4389.72 MQQBrowser/12.1 Mobile Safari/537.36 "
      "COVC/045817",
      "Mozilla/5.0 (Linux; U; Android 10; zh-CN; ELE-AL00 Build/HUAWEIELE-AL0001) "
      "AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/78.0.3904.108 "
      "UCBrowser/13.4.0.1306 Mobile Safari/537.36",
      "Mozilla/5.0 (Linux; U; Android 12; zh-CN; V2157A Build/SP1A.210812.003) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/100.0.4896.58 Quark/6.2.5.246 Mobile Safari/537.36",
      "Mozilla/5.0 (Linux; Android 10; HarmonyOS; ELS-AN00; HMSCore 6.1.0.313) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Chrome/88.0.4324.93 HuaweiBrowser/11.1.5.310 Mobile Safari/537.36",
      "Mozilla/5.0 (Linux; U; Android 11; zh-cn; M2012K11AC Build/RKQ1.200826.002) "
      "AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/89.0.4389.116 Mobile "
      "Safari/537.36 XiaoMi/MiuiBrowser/15.7.22",
  };
  // A failure prints the name of the crawler that matched wrongly, or nothing when there was no
  // match.
  for (const char* ua : agents) {
    const Def* d = full().Match(ua);
    EXPECT_EQ(d, nullptr) << (d ? d->name : "") << ": " << ua;
  }
}

// The crawler page groups crawlers by what they are for; the group follows
// from the id, for agents matched now and ids read from a database.
TEST(LongTail, Groups) {
  struct Case {
    const char* ua;
    Group group;
  } cases[] = {
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", Group::kSearch},
      {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", Group::kSearch},
      {"Sogou News Spider/4.0(+http://www.sogou.com/docs/help/webmasters.htm#07)", Group::kSearch},
      {"Mozilla/5.0 (compatible; PetalBot;+https://webmaster.petalsearch.com/site/petalbot)",
       Group::kSearch},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; "
       "+https://openai.com/gptbot)",
       Group::kAI},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; "
       "+claudebot@anthropic.com)",
       Group::kAI},
      {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)", Group::kSEO},
      {"008/0.83 (http://www.advancedwebranking.com)", Group::kSEO},
      {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", Group::kSocial},
      {"Mozilla/5.0 (compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", Group::kMonitor},
      {"curl/8.5.0", Group::kTool},
      {"python-requests/2.31.0", Group::kTool},
      {"Go-http-client/1.1", Group::kTool},
      {"Mozilla/5.0 zgrab/0.x", Group::kTool},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "HeadlessChrome/120.0.0.0 Safari/537.36",
       Group::kTool},
  };
  // The group is checked two ways: from the matched Def, and from GroupOf on its id alone, which
  // is how an id stored in a database is classed. Keys, the text form, are compared in both.
  for (const Case& c : cases) {
    const Def* d = full().Match(c.ua);
    ASSERT_NE(d, nullptr) << c.ua;
    EXPECT_EQ(GroupKey(d->group), GroupKey(c.group)) << d->name << ": " << c.ua;
    EXPECT_EQ(GroupKey(GroupOf(d->id)), GroupKey(c.group)) << d->name;
  }
  // An id no family owns falls back to kOther.
  EXPECT_EQ(GroupOf(999999), Group::kOther);
  EXPECT_EQ(GroupKey(Group::kAI), "ai");
}

TEST(LongTail, Families) {
  struct Case {
    const char* ua;
    const char* name;  // nullptr: no crawler
  } cases[] = {
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/13.1.1 Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)",
       "Applebot"},
      {"Mozilla/5.0 (compatible; PetalBot;+https://webmaster.petalsearch.com/site/petalbot)",
       "PetalBot"},
      {"Mozilla/5.0 (compatible; MJ12bot/v1.4.8; http://mj12bot.com/)", "MJ12bot"},
      {"Mozilla/5.0 (compatible; DotBot/1.2; +https://opensiteexplorer.org/dotbot)", "dotbot"},
      {"Mozilla/5.0 (compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", "UptimeRobot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; "
       "+https://openai.com/gptbot)",
       "GPTBot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; "
       "+claudebot@anthropic.com)",
       "ClaudeBot"},
      // The built-in table comes first.
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Google"},
      {"Mozilla/5.0 (compatible; YandexMetrika/2.0; +http://yandex.com/bots yabs01)", "Yandex"},
      {"Mozilla/5.0 (compatible; imageSpider; +https://www.bytedance.com/)", "头条"},
      {"Mozilla/5.0 (compatible; ToutiaoSpider/1.0; http://web.toutiao.com/media_cooperation/;)",
       "头条"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       nullptr},
      {"-", nullptr},
      {"", nullptr},
  };
  // A nullptr name means the agent must not match at all. Otherwise the Def's name must equal the
  // expected one, so built-in names like Google win over the list's.
  for (const auto& c : cases) {
    const Def* d = full().Match(c.ua);
    if (c.name == nullptr) {
      EXPECT_EQ(d, nullptr) << c.ua;
    } else {
      ASSERT_NE(d, nullptr) << c.ua;
      EXPECT_EQ(d->name, c.name) << c.ua;
    }
  }
  // The list's crawlers are never verified.
  const Def* d = full().Match("Mozilla/5.0 (compatible; MJ12bot/v1.4.8; http://mj12bot.com/)");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->lookup);
  EXPECT_TRUE(d->host.empty());
}

// Agents of people in apps and browsers that name a crawler operator: none is
// a crawler.
TEST(LongTail, InAppBrowsersAreVisitors) {
  // In-app browsers whose agents name a crawler operator such as ByteDance, Yandex, Meta, Tencent
  // or Baidu.
  const char* agents[] = {
      // TikTok and Douyin (ByteDance) in-app browsers.
      "Mozilla/5.0 (Linux; Android 12; SM-A525F Build/SP1A.210812.016; wv) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/114.0.5735.196 Mobile Safari/537.36 "
      "trill_300904 JsSdk/1.0 NetType/WIFI Channel/googleplay AppName/trill app_version/30.9.4 "
      "ByteLocale/en ByteFullLocale/en Region/US BytedanceWebview/d8a21c6",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Mobile/15E148 BytedanceWebview/d8a21c6 musical_ly_30.5.0 JsSdk/2.0 "
      "NetType/WIFI Channel/App Store ByteLocale/en Region/US",
      "Mozilla/5.0 (Linux; Android 13; V2254A Build/TP1A.220624.014; wv) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/104.0.5112.97 Mobile Safari/537.36 "
      "aweme_260100 JsSdk/1.0 NetType/WIFI Channel/vivo_1128_64 AppName/aweme "
      "app_version/26.1.0 ByteLocale/zh-CN Region/CN AppSkin/white AppTheme/light "
      "BytedanceWebview/d8a21c6 WebView/075113004008",
      // Yandex's search app and browser.
      "Mozilla/5.0 (Linux; arm_64; Android 11; SM-G991B) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/114.0.0.0 YandexSearch/23.71.1 YaApp_Android/23.71.1 "
      "YaSearchBrowser/23.71.1 BroPP/1.0 SA/3 Mobile Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/118.0.0.0 YaBrowser/23.11.0.0 Safari/537.36",
      // Facebook and Instagram in-app browsers.
      "Mozilla/5.0 (Linux; Android 16; Pixel 10 Pro XL Build/CP1A.260305.018; wv) "
      "AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/146.0.7680.174 Mobile "
      "Safari/537.36 MetaIAB Facebook",
      "Mozilla/5.0 (Linux; Android 15; CPH2557 Build/AP3A.240617.008; wv) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/142.0.7444.142 Mobile Safari/537.36 Instagram "
      "406.0.0.58.159 Android (35/15; 480dpi; 1080x2400; OPPO; CPH2557; OP573DL1; mt6833; "
      "en_MY; 822918295; IABMV/1)",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Mobile/15E148 [FBAN/FBIOS;FBAV/442.0.0.38.109;FBBV/546213370;FBDV/iPhone14,5]",
      // WeChat, QQ, Baidu app, Toutiao news app.
      "Mozilla/5.0 (Linux; Android 13; PGEM10 Build/TP1A.220905.001; wv) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/107.0.5304.141 Mobile Safari/537.36 XWEB/5235 "
      "MMWEBSDK/20230805 MicroMessenger/8.0.42.2460(0x28002A58) WeChat/arm64 Weixin",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 16_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Mobile/15E148 SP-engine/2.77.0 main%2F1.0 baiduboxapp/13.38.0.10 (Baidu; P2 16.5)",
      "Mozilla/5.0 (Linux; Android 12; NOH-AN00 Build/HUAWEINOH-AN00; wv) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/99.0.4844.88 Mobile Safari/537.36 "
      "NewsArticle/9.3.8 ToutiaoMicroApp/2.90.0.1 JsSdk/2.0 NetType/WIFI (NewsLite 9.3.8 "
      "31.0.0) AppName/news_article_lite",
  };
  // Any match is a false positive, and its name is printed with the agent.
  for (const char* ua : agents) {
    const Def* d = full().Match(ua);
    EXPECT_EQ(d, nullptr) << (d ? d->name : "") << ": " << ua;
  }
}

// Built in the background, the list answers as one built at once, from the
// very first call, on several threads at once.
TEST(LongTail, BackgroundBuildAnswersAsBuiltAtOnce) {
  // Starts with an empty agent, a dash and a plain browser, so non-matches are compared too. Every
  // example from the list follows.
  std::vector<std::string> agents = {"", "-", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"};
  const nlohmann::json list = readJSON(kList);
  ASSERT_TRUE(list.is_array());
  for (const auto& e : list)
    for (const auto& inst : e.value("instances", nlohmann::json::array()))
      agents.push_back(inst.get<std::string>());
  // The immediate build gives the reference answers.
  const LongTail now(TailFamilies(), TailPatterns(), LongTail::Build::kNow);
  // A non-match maps to id 0, so answers compare as plain integer vectors.
  const auto id_of = [](const Def* d) { return d ? d->id : int64_t{0}; };
  std::vector<int64_t> want;
  for (const std::string& ua : agents) want.push_back(id_of(now.Match(ua)));

  // Both threads call Match straight after construction, so the test expects answers identical to
  // the reference even while the background build is running.
  const LongTail bg(TailFamilies(), TailPatterns(), LongTail::Build::kBackground);
  std::vector<int64_t> got[2];
  std::thread other([&] {
    for (const std::string& ua : agents) got[1].push_back(id_of(bg.Match(ua)));
  });
  for (const std::string& ua : agents) got[0].push_back(id_of(bg.Match(ua)));
  other.join();
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
  // Once matching is done, the background build must report the same size and rejected count as
  // the immediate one.
  EXPECT_EQ(bg.Size(), now.Size());
  EXPECT_EQ(bg.Rejected(), now.Rejected());
}

// The generator: a name keeps its id when the list changes, a new name gets
// the next one, a name that left the list keeps its line; narrowed patterns
// replace the list's, and tags give the group.
TEST(LongTail, GeneratorKeepsIds) {
  // This runs the generator with node, so the test needs node on the PATH. Its output is silenced
  // and only the exit status is checked.
  testing::TempDir dir;
  const std::string list = dir.File("list.json"), ids = dir.File("ids.tsv"),
                    out = dir.File("out.cpp");
  const std::string gen = std::string(KESTROVAN_SOURCE_DIR) + "/cmake/tools/crawler_list.mjs";
  auto run = [&](const std::string& args) {
    return std::system(("node " + gen + " " + args + " >/dev/null 2>&1").c_str());
  };
  auto write = [](const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the generator reads it.
    std::ofstream(path) << text;
  };
  write(list, R"j([{"pattern":"AlphaBot\\/","instances":["AlphaBot/1.0"]},)j"
              R"j({"pattern":"[bB]eta[sS]pider","instances":["Mozilla/5.0 (BetaSpider)"]}])j");
  write(ids, "# ids\n1001\tAlphaBot\n");
  // Without --update, a list name missing from the registry makes the generator exit with a
  // failure.
  EXPECT_NE(run(list + " " + ids + " " + out), 0);  // BetaSpider has no id yet
  // --update appends the next id after the highest one, 1001, so BetaSpider gets 1002.
  ASSERT_EQ(run(list + " " + ids + " --update"), 0);
  EXPECT_EQ(readFile(ids), "# ids\n1001\tAlphaBot\n1002\tBetaSpider\n");
  // The list loses AlphaBot and gains Gamma: Beta keeps 1002, Gamma gets 1003.
  write(list, R"j([{"pattern":"Gamma","instances":["Gamma/2"]},)j"
              R"j({"pattern":"[bB]eta[sS]pider","instances":["betaspider"],)j"
              R"j("tags":["seo","search-engine"]}])j");
  // AlphaBot has left the list but keeps its line. BetaSpider keeps 1002, and Gamma, being new,
  // gets 1003.
  ASSERT_EQ(run(list + " " + ids + " --update"), 0);
  EXPECT_EQ(readFile(ids), "# ids\n1001\tAlphaBot\n1002\tBetaSpider\n1003\tGamma\n");
  // A narrowed pattern keeps its family (named from the list's pattern).
  write(dir.File("narrowed.tsv"), "# narrowed\nGamma\t^Gamma/\\d\tbrowsers say Gamma too\n");
  ASSERT_EQ(run(list + " " + ids + " " + out), 0);
  const std::string src = readFile(out);
  // The group comes from the first tag that names one, in the order of
  // purpose: a search engine before SEO; no tag is "other".
  EXPECT_NE(src.find(R"j({1003, "Gamma", Group::kOther})j"), std::string::npos) << src;
  EXPECT_NE(src.find(R"j({1002, "BetaSpider", Group::kSearch})j"), std::string::npos) << src;
  EXPECT_NE(src.find(R"j({"[bB]eta[sS]pider", 1})j"), std::string::npos) << src;
  EXPECT_NE(src.find(R"j({"^Gamma/\\d", 0})j"), std::string::npos) << src;
  // Gamma's pattern as written in the list must be gone from the output, replaced by the narrowed
  // one.
  EXPECT_EQ(src.find(R"j({"Gamma", 0})j"), std::string::npos) << src;
}

}  // namespace
}  // namespace kestrovan::spider
