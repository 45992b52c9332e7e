#include "agent/sites.h"

#include <fmt/format.h>

#include "base/calendar.h"
#include "base/text.h"

namespace kestrovan::agent {

SiteTable::SiteTable(store::Store& st, Writer& writer, const filter::Rules& rules,
                     const spider::Matcher& matcher, SiteOptions opts)
    : st_(st), writer_(writer), rules_(rules), matcher_(matcher), opts_(std::move(opts)) {}

Status SiteTable::full() const { return Fail(fmt::format("站点数超过上限 {}", opts_.max_sites)); }

Result<Site*> SiteTable::Get(std::string_view name) {
  const absl::string_view key(name.data(), name.size());
  {
    std::shared_lock lock(mu_);
    if (auto it = sites_.find(key); it != sites_.end()) return it->second.get();
    if (static_cast<int>(sites_.size()) >= opts_.max_sites) return Fail(full().error());
  }
  // A new site: made without the lock, which ingest threads of other sites
  // need meanwhile.
  auto id = st_.SiteID(name);
  if (!id) return Fail(id.error());
  agg::Config ac = opts_.agg;
  ac.site_id = *id;
  auto s =
      std::make_unique<Site>(std::string(name), *id, DaySlots(ac, rules_, matcher_, opts_.slots),
                             writer_.AddLane(std::string(name)));

  // Resume today's stored totals, so the day row keeps growing across restarts.
  std::string resumed;
  const int today = cal::Today();
  if (today > 0) {
    auto day = st_.LoadDayTotals(today, *id);
    if (day && day->totals) {
      s->days.SeedCurrent(today, *day->totals);
      resumed = fmt::format("已接上当天累计（{} date={} 请求={} 独立IP={}）", name, today,
                            day->totals->request, day->unique_ips);
    }
  }
  Site* raw = s.get();
  {
    std::unique_lock lock(mu_);
    if (auto it = sites_.find(key); it != sites_.end()) return it->second.get();
    if (static_cast<int>(sites_.size()) >= opts_.max_sites) return Fail(full().error());
    sites_.emplace(std::string(name), std::move(s));
    order_.push_back(raw);
  }
  if (!resumed.empty()) Say(opts_.say, resumed);
  return raw;
}

std::vector<Site*> SiteTable::All() const {
  std::shared_lock lock(mu_);
  return order_;
}

int SiteTable::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(sites_.size());
}

std::string_view HostSiteName(const model::AccessRecord& r, std::string_view fallback) {
  thread_local std::string host;
  host.assign(text::TrimSpace(r.host));
  text::ToLowerInPlace(host);
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    // A bracketed IPv6 address: the port, if any, follows the bracket.
    if (size_t close = h.find(']'); close != std::string_view::npos) h = h.substr(0, close + 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos && colon > 0) {
    h = h.substr(0, colon);
  }
  // A record that carries no host (nginx's standard text log, "-") belongs to
  // the site the user named, not to a made-up one.
  if (h.empty() || h == "-") return fallback;
  return h;
}

}  // namespace kestrovan::agent
