#include "spider/matcher.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "spider/long_tail.h"

namespace kestrovan::spider {

const std::vector<Def>& BuiltinDefs() {
  // Ids and names are stored in the database: never renumber or rename a row,
  // only append. Row order is the priority order of Match. A row without a
  // group is a search engine.
  static const std::vector<Def> kDefs = {
      {1, "百度", {"baiduspider"}, "baidu.com baidu.jp", true},
      {2,
       "Google",
       {"googlebot", "google web preview", "mediapartners-google"},
       "googlebot.com google.com",
       true},
      {3, "360", {"360spider", "haosouspider", "360sou"}, "", false},
      {4,
       "搜狗",
       {"sogou web spider", "sogou inst spider", "sogou spider", "sogouspider"},
       "sogou.com",
       true},
      {5, "雅虎", {"yahoo! slurp", "yahooslurp"}, "crawl.yahoo.net", true},
      {6, "必应", {"bingbot", "adidxbot", "microsoftpreview", "msnbot"}, "search.msn.com", true},
      // Not the bare "bytedance" nor "yandex": ByteDance's in-app browsers
      // announce "BytedanceWebview", Yandex's search app "YandexSearch".
      {7, "头条", {"bytespider", "toutiaospider", "bytedance.com"}, "bytedance.com", true},
      {8,
       "Yandex",
       {"yandexbot", "yandeximages", "yandexmetrika", "yandex.com/bots", "yandex.ru/bots"},
       "yandex.com yandex.ru yandex.net",
       true},
      {9, "神马", {"yisouspider", "smspider"}, "sm.cn", true},
      // DuckDuckGo, Meta and X publish address lists rather than host names:
      // their crawlers' addresses do not name them back, so a name check
      // would call every genuine request fake.
      {10, "DuckDuckGo", {"duckduckbot"}, "duckduckgo.com", false},
      {11, "Facebook", {"facebookexternalhit", "facebot"}, "facebook.com", false, Group::kSocial},
      {12, "Twitter", {"twitterbot"}, "twitter.com", false, Group::kSocial},
      {13, "Ahrefs", {"ahrefsbot"}, "ahrefs.com ahrefs.net", true, Group::kSEO},
      {14, "Semrush", {"semrushbot"}, "semrush.com", true, Group::kSEO},
  };
  return kDefs;
}

std::string_view GroupKey(Group g) {
  switch (g) {
    case Group::kSearch:
      return "search";
    case Group::kAI:
      return "ai";
    case Group::kSEO:
      return "seo";
    case Group::kSocial:
      return "social";
    case Group::kFeed:
      return "feed";
    case Group::kMonitor:
      return "monitor";
    case Group::kTool:
      return "tool";
    case Group::kOther:
      break;
  }
  return "other";
}

Group GroupOf(int64_t id) {
  // Both tables by id, sorted once: the list's families come in its order.
  static const std::vector<std::pair<int64_t, Group>> kByID = [] {
    std::vector<std::pair<int64_t, Group>> v;
    for (const Def& d : BuiltinDefs()) v.emplace_back(d.id, d.group);
    for (const TailFamily& f : TailFamilies()) v.emplace_back(f.id, f.group);
    std::sort(v.begin(), v.end());
    return v;
  }();
  const auto it = std::lower_bound(kByID.begin(), kByID.end(), id,
                                   [](const auto& e, int64_t v) { return e.first < v; });
  return it != kByID.end() && it->first == id ? it->second : Group::kOther;
}

std::string_view BuiltinHost(int64_t id) {
  for (const Def& d : BuiltinDefs())
    if (d.id == id) return d.host;
  return "";  // a text, never a null view: it is stored in a NOT NULL column
}

Matcher::Matcher(std::vector<Def> defs, const LongTail* tail)
    : defs_(std::move(defs)), tail_(tail) {
  for (size_t row = 0; row < defs_.size(); ++row)
    for (const auto& k : defs_[row].ua_keys) index_.Add(0, k, static_cast<int>(row));
  index_.Build();
}

const Def* Matcher::Match(std::string_view user_agent) const {
  if (user_agent.empty() || user_agent == "-") return nullptr;
  std::array<int, 1> row;
  index_.FindFirst(user_agent, row);
  if (row[0] != text::KeywordIndex::kNone) return &defs_[static_cast<size_t>(row[0])];
  return tail_ != nullptr ? tail_->Match(user_agent) : nullptr;
}

bool Matcher::IsFake(std::string_view client_addr, const Def& def) const {
  if (!def.lookup || def.host.empty() || client_addr.empty()) return false;
  std::shared_ptr<Verifier> v;
  {
    std::shared_lock lock(mu_);
    v = verifier_;
  }
  // Verify may be slow (name lookups); it runs outside the lock.
  return v ? !v->Verify(client_addr, def.host) : false;
}

void Matcher::SetVerifier(std::shared_ptr<Verifier> v) {
  std::unique_lock lock(mu_);
  verifier_ = std::move(v);
}

}  // namespace kestrovan::spider
