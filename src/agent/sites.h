// SiteTable: the sites one agent holds, by name, in the order they were
// made, and how a request finds its site.
//
// A site is made on first sight: registered in the store (its id), given its
// day slots and its lane at the writer, and resumed from today's stored
// totals so the day row keeps growing across restarts. Sites are never
// removed; at most SiteOptions::max_sites are made.
//
// Threads: Get, All and Count may be called from any thread. mu_ guards the
// map and the order; a new site is made without it (the store calls may wait
// for a write), and when two threads make the same site at once the first
// in the map is kept.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "agent/day_slots.h"
#include "agent/notice.h"
#include "agent/site.h"
#include "agent/writer.h"
#include "agg/aggregator.h"
#include "base/error.h"
#include "filter/rules.h"
#include "model/access_record.h"
#include "spider/matcher.h"
#include "store/store.h"

namespace kestrovan::agent {

struct SiteOptions {
  int max_sites = 1000;  // sites made at most
  agg::Config agg;       // for each site's aggregators (site_id is filled in)
  SlotOptions slots;     // for each site's day slots
  SayFn say;             // the "resumed" notices
};

class SiteTable {
 public:
  // `st`, `writer`, `rules` and `matcher` must outlive the table.
  SiteTable(store::Store& st, Writer& writer, const filter::Rules& rules,
            const spider::Matcher& matcher, SiteOptions opts);

  // The site of a name, made on first sight ("站点数超过上限 N" past the cap,
  // or the store's error). Call with no lock held. The site lives as long
  // as the table.
  Result<Site*> Get(std::string_view name);
  // Every site, in the order they were made (the same for the same input).
  std::vector<Site*> All() const;
  int Count() const;

 private:
  Status full() const;

  store::Store& st_;
  Writer& writer_;
  const filter::Rules& rules_;
  const spider::Matcher& matcher_;
  const SiteOptions opts_;

  mutable std::shared_mutex mu_;  // sites_, order_
  absl::flat_hash_map<std::string, std::unique_ptr<Site>> sites_;
  std::vector<Site*> order_;  // sites_ in the order they were made
};

// The site name of a record routed by host: its host, trimmed and
// lower-cased, without a port; `fallback` when it carries none ("-" or
// empty, as nginx's standard text log). A view valid until the thread's next
// call.
std::string_view HostSiteName(const model::AccessRecord& r, std::string_view fallback);

}  // namespace kestrovan::agent
