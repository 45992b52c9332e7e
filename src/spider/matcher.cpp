#include "spider/matcher.h"

#include <array>
#include <mutex>

namespace kestrovan::spider {

const std::vector<Def>& BuiltinDefs() {
  // Ids and names are stored in the database: never renumber or rename a row,
  // only append. Row order is the priority order of Match.
  static const std::vector<Def> defs = {
      {1, "百度", {"baiduspider"}, "baidu.com", true},
      {2,
       "Google",
       {"googlebot", "google web preview", "mediapartners-google"},
       "googlebot.com",
       true},
      {3, "360", {"360spider", "haosouspider", "360sou"}, "", false},
      {4,
       "搜狗",
       {"sogou web spider", "sogou inst spider", "sogou spider", "sogouspider"},
       "sogou.com",
       true},
      {5, "雅虎", {"yahoo! slurp", "yahooslurp"}, "crawl.yahoo.net", true},
      {6, "必应", {"bingbot", "adidxbot", "microsoftpreview", "msnbot"}, "search.msn.com", true},
      {7, "头条", {"bytespider", "bytedance"}, "bytedance.com", true},
      {8, "Yandex", {"yandexbot", "yandeximages", "yandex"}, "yandex.com", true},
      {9, "神马", {"yisouspider", "smspider"}, "sm.cn", true},
      {10, "DuckDuckGo", {"duckduckbot"}, "duckduckgo.com", true},
      {11, "Facebook", {"facebookexternalhit", "facebot"}, "facebook.com", true},
      {12, "Twitter", {"twitterbot"}, "twitter.com", true},
      {13, "Ahrefs", {"ahrefsbot"}, "ahrefs.com", true},
      {14, "Semrush", {"semrushbot"}, "semrush.com", true},
  };
  return defs;
}

Matcher::Matcher(std::vector<Def> defs) : defs_(std::move(defs)) {
  for (size_t row = 0; row < defs_.size(); ++row)
    for (const auto& k : defs_[row].ua_keys) index_.Add(0, k, static_cast<int>(row));
  index_.Build();
}

const Def* Matcher::Match(std::string_view user_agent) const {
  if (user_agent.empty() || user_agent == "-") return nullptr;
  std::array<int, 1> row;
  index_.FindFirst(user_agent, row);
  return row[0] == text::KeywordIndex::kNone ? nullptr : &defs_[static_cast<size_t>(row[0])];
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
