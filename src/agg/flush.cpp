// Flush, day roll and day seeding of the Aggregator.
#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "agg/aggregator.h"

namespace kestrovan::agg {
namespace {

// Adds the counts of equal keys together (user agents whose first 512 bytes
// agree, or an agent counted under both tables).
std::vector<std::pair<std::string, int64_t>> MergeKeys(
    std::vector<std::pair<std::string, int64_t>> v) {
  absl::flat_hash_map<std::string_view, size_t, StrHash, StrEq> at;
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(v.size());  // never reallocates: the views below stay valid
  for (auto& [k, n] : v) {
    if (auto it = at.find(k); it != at.end()) {
      out[it->second].second += n;
      continue;
    }
    out.emplace_back(std::move(k), n);
    at.emplace(out.back().first, out.size() - 1);
  }
  return out;
}

}  // namespace

Snapshot Aggregator::Flush() {
  Snapshot s;
  s.date = date_;
  s.site_id = cfg_.site_id;
  flushMinutes(s);
  flushURIs(s);
  flushIPs(s);
  flushReferers(s);
  flushCounters(s);
  flushSpiders(s);
  flushSessions(s);
  s.slow = std::move(slow_);
  slow_ = {};
  flushMissing(s);
  s.day_unique_ips = static_cast<int64_t>(day_ips_.size());
  s.day_unique_uvs = static_cast<int64_t>(day_uvs_.size());
  s.new_ips = std::exchange(new_ips_, {});
  s.new_uvs = std::exchange(new_uvs_, {});
  for (uint32_t h = hours_changed_; h != 0; h &= h - 1) {
    const int hour = std::countr_zero(h);
    s.hours.push_back(HourDistinct{hour, hour_ips_[hour], hour_uvs_[hour]});
  }
  hours_changed_ = 0;
  s.day_unique_uris = static_cast<int64_t>(uris_.size());
  s.day_totals = day_.Export();
  s.run_totals = RunTotals();
  return s;
}

void Aggregator::flushMinutes(Snapshot& s) {
  // Per-second peaks go to their minute's bucket; the counters are then
  // emptied, so a peak covers only the requests since the previous flush.
  commitSecond();

  s.minutes.reserve(dirty_minutes_.size());
  for (MinuteBucket* b : dirty_minutes_) {
    if (b->seconds) {
      const MinuteSeconds& secs = *b->seconds;
      for (uint64_t seen = secs.seen; seen != 0; seen &= seen - 1) {
        const SecCounter& sc = secs.at[static_cast<size_t>(std::countr_zero(seen))];
        b->sec_req = std::max(b->sec_req, sc.req);
        b->sec_sent = std::max(b->sec_sent, sc.sent);
        b->sec_recv = std::max(b->sec_recv, sc.recv);
      }
      b->seconds.reset();
    }
    // The open minute is the one of the latest request and owns open_ips_.
    const bool open = !b->closed;
    const MinuteCounts& p = b->pending;
    MinuteDelta d;
    d.date = date_;
    d.hour = b->hour;
    d.minute = b->minute;
    d.site_id = cfg_.site_id;
#define KV_COPY_PENDING(type, field, column) d.field = p.field;
    KV_MINUTE_VALUES(KV_COPY_PENDING, KV_MINUTE_NONE)
#undef KV_COPY_PENDING
    d.sec_req = b->sec_req;
    d.sec_sent_bytes = b->sec_sent;
    d.sec_recv_bytes = b->sec_recv;
    d.take_max = b->take_max;
    // ip_final holds the closed periods (0 for a minute never closed).
    d.ip_count = b->ip_final + (open ? static_cast<int64_t>(open_ips_.size()) : 0);
    d.uv_count = b->uv_final + (open ? static_cast<int64_t>(open_uvs_.size()) : 0);
    b->pending = {};
    b->sec_req = b->sec_sent = b->sec_recv = 0;
    b->dirty = false;
    if (d.request != 0 || d.page_req != 0 || d.sent_bytes != 0 || d.sec_req != 0)
      s.minutes.push_back(d);
  }
  dirty_minutes_.clear();
}

void Aggregator::flushURIs(Snapshot& s) {
  s.uris.reserve(uris_.DirtyCount());
  uris_.Drain([&s](URINode& n) {
    URIDim& u = n.second;
    if (u.request != 0 || u.page_req != 0) {
      s.uris.push_back(URIDimDelta{n.first, u.request, u.page_req, u.spider_req, u.sent_bytes,
                                   u.recv_bytes, u.take_sum, u.take_max, u.status_ok, u.status_err,
                                   static_cast<int64_t>(u.ips.size()), u.last_time});
    }
    u.request = u.page_req = u.spider_req = u.sent_bytes = u.recv_bytes = 0;
    u.take_sum = 0;
    u.status_ok = u.status_err = 0;
  });
}

void Aggregator::flushIPs(Snapshot& s) {
  s.ips.reserve(ips_.DirtyCount());
  ips_.Drain([&s](IPNode& n) {
    IPDim& ip = n.second;
    if (ip.request != 0) {
      s.ips.push_back(IPDimSnap{n.first, ip.request, ip.page_req, ip.spider, ip.sent_bytes,
                                ip.recv_bytes, ip.fake, ip.spider_id, ip.first_time, ip.last_time,
                                static_cast<int64_t>(ip.uas.size()),
                                static_cast<int64_t>(ip.uris.size()), std::string(ip.ua)});
    }
    ip.request = ip.page_req = ip.spider = ip.sent_bytes = ip.recv_bytes = 0;
  });
}

void Aggregator::flushReferers(Snapshot& s) {
  s.referers.reserve(referers_.DirtyCount());
  referers_.Drain([&s](RefNode& n) {
    RefDim& r = n.second;
    if (r.request != 0)
      s.referers.push_back(RefDimDelta{n.first, r.request, r.spider, r.sent_bytes});
    r = RefDim{};
  });
}

// The five counters emptied at every flush; browsers and OSes partly come
// from the user-agent entries.
void Aggregator::flushCounters(Snapshot& s) {
  s.status = status_.Take();
  s.methods = methods_.Take();
  s.uas.reserve(uas_.size() + uas_other_.size());
  // In the order the agents came, not the table's: the same input then
  // gives the same snapshot (and new agents their dictionary ids in the same
  // order) whatever the hash seed.
  for (uint64_t h : ua_order_) {
    UACount& u = uas_.find(h)->second;
    if (u.class_n != 0) {
      browsers_.Add(u.browser, u.class_n);
      oses_.Add(u.os, u.class_n);
    }
    if (u.n != 0) s.uas.emplace_back(std::move(u.cut), u.n);
  }
  for (auto& [k, n] : uas_other_) s.uas.emplace_back(k, n);
  if (uas_long_ || !uas_other_.empty()) s.uas = MergeKeys(std::move(s.uas));
  uas_.clear();
  ua_order_.clear();
  uas_other_.clear();
  uas_long_ = false;
  s.browsers = browsers_.Take();
  s.oses = oses_.Take();
}

// Every crawler of the day, every time: their values are absolute.
void Aggregator::flushSpiders(Snapshot& s) {
  s.spiders.reserve(spiders_.size());
  for (auto& [id, sd] : spiders_) {
    if (sd.total == 0) continue;
    SpiderDimSnap& x = s.spiders.emplace_back();
    x.spider_id = id;
    x.name = sd.name;
    x.total = sd.total;
    x.fake = sd.fake;
    x.hours = sd.hours;
    x.total_delta = sd.total - sd.total_sent;
    x.fake_delta = sd.fake - sd.fake_sent;
    for (size_t h = 0; h < 24; ++h) x.hours_delta[h] = sd.hours[h] - sd.hours_sent[h];
    sd.total_sent = sd.total;
    sd.fake_sent = sd.fake;
    sd.hours_sent = sd.hours;
  }
}

void Aggregator::flushSessions(Snapshot& s) {
  s.sessions.reserve(sessions_.DirtyCount());
  sessions_.Drain([&s](SessionNode& n) {
    Session& x = n.second;
    s.sessions.push_back(SessionSnap{
        hexDigest(x.key), n.first.first->first, std::string(x.ua), x.date, x.start_time, x.end_time,
        x.request, std::string(truncate(x.in_uri->first)), std::string(truncate(x.last_uri->first)),
        x.referer->first, std::string(x.device), std::string(x.browser), x.pending, x.restarted});
    x.pending = 0;
    x.restarted = false;
  });
}

void Aggregator::flushMissing(Snapshot& s) {
  s.missing.reserve(missing_.DirtyCount());
  missing_.Drain([&s](MissingNode& n) {
    MissingPath& mp = n.second;
    if (mp.count != 0) {
      s.missing.push_back(
          MissingSnap{n.first, 404, mp.count, mp.first_time, mp.last_time, mp.spider});
    }
    mp.count = 0;
  });
}

void Aggregator::RollDate(int date) {
  date_ = date;
  gen_ = newGen();  // hints taken before refer to entries about to go
  for (auto& b : minutes_) b.reset();
  dirty_minutes_.clear();
  cur_minute_ = 0;
  open_ips_.clear();
  open_uvs_.clear();
  ++open_tag_;
  cur_sec_key_ = -1;
  cur_sec_ = {};
  // Sessions hold views into the IP, URI and referer keys and the pool, so
  // they go first and the pool last.
  sessions_.Clear();
  uris_.Clear();
  ips_.Clear();
  referers_.Clear();
  missing_.Clear();
  spiders_ = {};
  status_.clear();
  methods_.clear();
  uas_ = {};
  ua_order_ = {};
  uas_other_ = {};
  uas_long_ = false;
  browsers_.clear();
  oses_.clear();
  slow_ = {};
  day_ips_.clear();
  day_uvs_.clear();
  new_ips_ = {};
  new_uvs_ = {};
  hour_ips_ = {};
  hour_uvs_ = {};
  hours_changed_ = 0;
  run_base_.Merge(day_, 1);
  run_base_.Merge(seed_, -1);
  day_ = TotalsAcc{};
  seed_ = TotalsAcc{};
  pool_.Clear();
}

int Aggregator::DateOf(const model::AccessRecord& r) { return clock_.At(r.time).date; }

void Aggregator::SeedDay(int date, const Totals& day) {
  if (date_ != 0 && date != date_) RollDate(date);
  date_ = date;
  // Requests fed before keep counting in the running totals.
  run_base_.Merge(day_, 1);
  run_base_.Merge(seed_, -1);
  day_ = TotalsAcc::From(day);
  seed_ = day_;
}

}  // namespace kestrovan::agg
