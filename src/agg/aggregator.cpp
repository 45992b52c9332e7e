#include "agg/aggregator.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrovan::agg {
namespace {

// User agents kept per cache generation, and the longest one cached (longer
// ones are rare and classified afresh).
constexpr size_t kUACacheEntries = 2048;
constexpr size_t kUACacheMaxBytes = 1024;

std::atomic<uint64_t> next_gen{1};

// True when the record's Path is its URI before the first '?', as both
// parsers make it; then answers about the path can be remembered per URI.
bool PathFromURI(const model::AccessRecord& r) {
  const std::string_view uri = r.uri, path = r.path;
  if (path.size() > uri.size() || uri.compare(0, path.size(), path) != 0) return false;
  if (path.size() < uri.size() && uri[path.size()] != '?') return false;
  return path.find('?') == std::string_view::npos;
}

// Adds one to the count of `key`, copying the key only when it is new.
template <class Map>
void Count(Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it != m.end()) {
    ++it->second;
  } else {
    m.emplace(std::string(key), 1);
  }
}

}  // namespace

uint64_t Aggregator::newGen() { return next_gen.fetch_add(1, std::memory_order_relaxed); }

Aggregator::Aggregator(Config cfg, const filter::Rules& rules, const spider::Matcher& matcher)
    : cfg_(std::move(cfg)), rules_(&rules), spider_(&matcher) {
  if (cfg_.slow_time <= 0) cfg_.slow_time = 1.0;
  if (cfg_.session_mode.empty()) cfg_.session_mode = "day";
  if (cfg_.session_timeout <= 0) cfg_.session_timeout = 1800;
  if (cfg_.max_slow_rows <= 0) cfg_.max_slow_rows = 20000;
  interval_mode_ = cfg_.session_mode == "interval";
  path_only_rules_ = rules.methods.empty() && rules.status.empty() && rules.ua.empty() &&
                     rules.hosts.empty() && rules.ips.empty();
  gen_ = newGen();
}

Aggregator Aggregator::New(Config cfg, const filter::Rules& rules, const spider::Matcher& matcher) {
  return Aggregator(std::move(cfg), rules, matcher);
}

uint16_t Aggregator::classIndex(const UAClass& k) {
  const std::array<const void*, 4> id = {k.spider, k.cls.device.data(), k.cls.browser.data(),
                                         k.cls.os.data()};
  if (auto it = class_ids_.find(id); it != class_ids_.end()) return it->second;
  if (classes_.size() >= kNoClass) return kNoClass;
  const auto n = static_cast<uint16_t>(classes_.size());
  classes_.push_back(k);
  class_ids_.emplace(id, n);
  return n;
}

Aggregator::UAInfo Aggregator::uaInfo(std::string_view ua) {
  if (auto it = ua_new_.find(ua); it != ua_new_.end()) return it->second;
  UAInfo info;
  if (auto it = ua_old_.find(ua); it != ua_old_.end()) {
    info = it->second;
  } else {
    info.k.spider = spider_->Match(ua);
    info.k.cls = ua::Parse(ua);
    info.cls = classIndex(info.k);
    info.hash = hash64(ua);
    if (ua.size() > kUACacheMaxBytes) return info;
  }
  if (ua_new_.size() >= kUACacheEntries) {
    ua_old_ = std::move(ua_new_);
    ua_new_ = {};
  }
  ua_new_.emplace(std::string(ua), info);
  return info;
}

template <class Node>
Node* Aggregator::hinted(const void* entry, uint64_t gen, std::string_view key) const {
  // An entry found by Classify during this day of this aggregator (entries
  // live until the day ends); it must also be this record's.
  if (entry == nullptr || gen != gen_) return nullptr;
  auto* n = static_cast<Node*>(const_cast<void*>(entry));
  return n->first == key ? n : nullptr;
}

Totals Aggregator::RunTotals() const {
  TotalsAcc t = run_base_;
  t.Merge(day_, 1);
  t.Merge(seed_, -1);
  return t.Export();
}

void Aggregator::Prefetch(const model::AccessRecord& r) const {
  ips_.Prefetch(r.real_ip.empty() ? std::string_view(r.remote_addr) : std::string_view(r.real_ip));
  uris_.Prefetch(std::string_view(r.uri));
}

Classified Aggregator::Classify(const model::AccessRecord& r) {
  Classified c;
  const LocalTime lt = clock_.At(r.time);
  c.date = lt.date;
  c.hour = lt.hour;
  c.minute = lt.minute;
  c.second = lt.second;
  c.ip = r.real_ip.empty() ? std::string_view(r.remote_addr) : std::string_view(r.real_ip);
  c.entry_gen = gen_;

  // The crawler and user-agent classes: from the client's entry when it
  // sends the agent it sent last, else from the agent cache.
  const UAClass* k = nullptr;
  IPDim* ip = nullptr;
  if (IPNode* n = ips_.Find(c.ip); n != nullptr) {
    c.ip_entry = n;
    ip = &n->second;
    if (ip->ua_class != kNoClass && std::string_view(r.user_agent) == ip->ua) {
      k = &classes_[ip->ua_class];
      c.ua_hash = ip->ua_hash;
    }
  }
  UAInfo u;
  if (k == nullptr) {
    u = uaInfo(r.user_agent);
    k = &u.k;
    c.ua_hash = u.hash;
    if (ip != nullptr && u.cls != kNoClass && !r.user_agent.empty() &&
        std::string_view(r.user_agent) == ip->ua) {
      ip->ua_class = u.cls;
      ip->ua_hash = u.hash;
    }
  }
  if (k->spider != nullptr) {
    c.is_spider = true;
    c.spider_id = k->spider->id;
    c.spider_name = k->spider->name;
    c.is_fake = spider_->IsFake(c.ip, *k->spider);
  }
  c.device = k->cls.device;
  c.browser = k->cls.browser;
  c.os = k->cls.os;

  // The rules' answers are remembered in the URI's entry once it exists.
  if (URINode* n = uris_.Find(r.uri); n != nullptr) {
    URIDim& d = n->second;
    if (!d.page_uri_known) {
      d.page_uri = rules_->IsPageURI(r.uri);
      d.page_uri_known = true;
    }
    c.is_page_uri = d.page_uri;
    if (path_only_rules_ && PathFromURI(r)) {
      if (!d.page_known) {
        d.page = rules_->IsPage(r);
        d.page_known = true;
      }
      c.is_page = d.page;
    } else {
      c.is_page = rules_->IsPage(r);
    }
    c.uri_entry = n;
    // FeedClassified will add the pair to both unique sets and find the
    // client's session: start loading them now.
    if (ip != nullptr) {
      d.ips.Prefetch(ip->h64);
      ip->uris.Prefetch(d.h64);
      if (ip->last_session != nullptr) __builtin_prefetch(ip->last_session);
    }
  } else {
    c.is_page = rules_->IsPage(r);
    c.is_page_uri = rules_->IsPageURI(r.uri);
  }
  return c;
}

void Aggregator::closeOpenMinute() {
  MinuteBucket* b = minutes_[(cur_minute_ / 100) * 60 + cur_minute_ % 100].get();
  if (b != nullptr && !b->closed) {
    // ip_final is 0 unless the minute was closed before and reopened, so
    // adding keeps the counts of earlier periods.
    b->ip_final += static_cast<int64_t>(open_ips_.size());
    b->uv_final += static_cast<int64_t>(open_uvs_.size());
    b->closed = true;
  }
  open_ips_.clear();
  open_uvs_.clear();
  ++open_tag_;
}

MinuteBucket& Aggregator::bucket(int hour, int minute, int date) {
  std::unique_ptr<MinuteBucket>& p = minutes_[hour * 60 + minute];
  if (!p) {
    p = std::make_unique<MinuteBucket>();
    p->date = date;
    p->hour = hour;
    p->minute = minute;
  } else if (p->closed) {
    // A late request for a closed minute: it gets fresh (empty) sets again.
    p->closed = false;
    p->reopened = true;
  }
  return *p;
}

void Aggregator::commitSecond() {
  if (cur_sec_key_ < 0) return;
  // The bucket exists: cur_sec_key_ is set by a request of that minute and
  // reset whenever buckets go (RollDate).
  MinuteBucket* b = minutes_[(cur_sec_key_ / 10000) * 60 + (cur_sec_key_ / 100) % 100].get();
  if (b == nullptr) return;
  if (!b->seconds) b->seconds = std::make_unique<MinuteSeconds>();
  const int sec = cur_sec_key_ % 100;
  b->seconds->seen |= uint64_t{1} << sec;
  SecCounter& s = b->seconds->at[static_cast<size_t>(sec)];
  s.req += cur_sec_.req;
  s.sent += cur_sec_.sent;
  s.recv += cur_sec_.recv;
  cur_sec_key_ = -1;
  cur_sec_ = {};
}

void Aggregator::addTotals(TotalsAcc& t, const model::AccessRecord& r, const Classified& c,
                           bool slow) {
  ++t.request;
  t.sent_bytes += r.resp_bytes;
  t.recv_bytes += r.req_bytes;
  if (c.is_page) {
    ++t.page_request;
    switch (r.status) {
      case 200:
      case 404:
      case 499:
      case 500:
      case 502:
      case 504:
        t.status.Add(r.status);
        break;
      default:
        ++t.status_others;
    }
    t.methods.Add(r.method);
  } else {
    ++t.filtered_out;
  }
  if (c.is_spider) {
    ++t.spider_req;
    if (c.is_fake) ++t.fake_spider;
  }
  if (slow) ++t.slow_count;
  if (c.is_page_uri && c.is_page && !c.is_spider) ++t.pv;
}

void Aggregator::FeedClassified(const model::AccessRecord& r, const Classified& c) {
  if (c.date != date_) RollDate(c.date);
  // Hand-built values are kept in range: the fields index fixed arrays. A
  // non-number duration would poison every sum it joins.
  Fed f{r, c};
  f.hour = std::clamp(c.hour, 0, 23);
  f.minute = std::clamp(c.minute, 0, 59);
  f.second = std::clamp(c.second, 0, 59);
  f.take = std::isfinite(r.take_time) ? r.take_time : 0.0;
  f.spider = c.is_spider;
  f.fake = c.is_spider && c.is_fake;
  f.slow = f.take >= cfg_.slow_time;
  f.ua_hash = c.ua_hash != 0 ? c.ua_hash : hash64(r.user_agent);

  feedMinute(f);
  IPNode& ip = feedIP(f);  // before the URI, which needs the client's hash
  URINode& uri = feedURI(f, ip.second);
  feedCounters(f);
  RefNode& referer = feedReferer(f);
  if (f.spider) feedSpider(f);
  if (r.status == 404) feedMissing(f);
  if (c.is_page_uri) feedVisit(f, ip, uri, referer);
  addTotals(day_, r, c, f.slow);
}

// The minute's bucket (closing the previous minute when the minute changed),
// its counters, the second's counter and the slow list.
void Aggregator::feedMinute(const Fed& f) {
  const model::AccessRecord& r = f.r;
  const int minute_key = f.hour * 100 + f.minute;
  if (minute_key != cur_minute_) {
    closeOpenMinute();
    cur_minute_ = minute_key;
  }
  MinuteBucket& b = bucket(f.hour, f.minute, f.c.date);
  if (!b.dirty) {
    b.dirty = true;
    dirty_minutes_.push_back(&b);
  }
  MinuteCounts& m = b.pending;
  ++m.request;
  m.sent_bytes += r.resp_bytes;
  m.recv_bytes += r.req_bytes;
  m.take_sum += f.take;
  ++m.take_count;
  if (f.take > b.take_max) b.take_max = f.take;
  if (r.is_gzip) ++m.gzip;
  if (f.spider) {
    ++m.spider;
    if (f.fake) ++m.fake;
  }
  if (f.c.is_page) ++m.page_req;
  if (r.method == "GET") {
    ++m.method_get;
  } else if (r.method == "POST") {
    ++m.method_post;
  }
  if (f.c.device == "pc") {
    ++m.pc;
  } else if (f.c.device == "mobile") {
    ++m.mobile;
  }
  switch (r.status) {
    case 200:
      ++m.status_200;
      break;
    case 404:
      ++m.status_404;
      break;
    case 499:
      ++m.status_499;
      break;
    case 500:
      ++m.status_500;
      break;
    case 502:
      ++m.status_502;
      break;
    case 504:
      ++m.status_504;
      break;
    default:
      ++m.status_other;
  }

  const int sec_key = minute_key * 100 + f.second;
  if (sec_key != cur_sec_key_) {
    commitSecond();
    cur_sec_key_ = sec_key;
  }
  ++cur_sec_.req;
  cur_sec_.sent += r.resp_bytes;
  cur_sec_.recv += r.req_bytes;

  if (f.slow) {
    ++m.slow;
    if (slow_.size() < static_cast<size_t>(cfg_.max_slow_rows)) {
      slow_.push_back(SlowRow{f.c.date, r.uri, std::string(f.c.ip), r.method, r.status, f.take,
                              r.time, f.spider, f.c.spider_id});
    }
  }
}

IPNode& Aggregator::feedIP(const Fed& f) {
  const model::AccessRecord& r = f.r;
  IPNode* n = hinted<IPNode>(f.c.ip_entry, f.c.entry_gen, f.c.ip);
  if (n != nullptr) {
    ips_.Mark(*n);
  } else {
    bool created = false;
    n = &ips_.Touch(f.c.ip, created);
    if (created) {
      n->second.first_time = r.time;
      n->second.h64 = hash64(f.c.ip);
    }
  }
  IPDim& ip = n->second;
  ++ip.request;
  ip.sent_bytes += r.resp_bytes;
  ip.recv_bytes += r.req_bytes;
  if (r.time > ip.last_time) ip.last_time = r.time;
  if (f.c.is_page) ++ip.page_req;
  if (f.spider) {
    ++ip.spider;
    ip.spider_id = f.c.spider_id;
  }
  if (f.c.is_fake) ip.fake = true;
  // The client's agent is known to be this one when Classify matched it
  // (same hash); otherwise the texts are compared.
  const std::string_view ua = r.user_agent;
  if (!ua.empty() && !(ip.ua_class != kNoClass && ip.ua_hash == f.ua_hash)) {
    const std::string_view cut = truncate(ua);
    if (ip.ua != cut) {
      ip.ua = pool_.Intern(cut);
      ip.ua_class = kNoClass;  // Classify learns the new agent's class
    }
  }
  ip.uas.Insert(f.ua_hash);
  return *n;
}

// The URI's entry, by the full URI; also puts the URI into the client's set.
URINode& Aggregator::feedURI(const Fed& f, IPDim& ip) {
  const model::AccessRecord& r = f.r;
  URINode* n = hinted<URINode>(f.c.uri_entry, f.c.entry_gen, r.uri);
  if (n != nullptr) {
    uris_.Mark(*n);
  } else {
    bool created = false;
    n = &uris_.Touch(r.uri, created);
    if (created) n->second.h64 = hash64(r.uri);
  }
  URIDim& u = n->second;
  ++u.request;
  if (f.c.is_page) ++u.page_req;
  u.sent_bytes += r.resp_bytes;
  u.recv_bytes += r.req_bytes;
  u.take_sum += f.take;
  if (f.take > u.take_max) u.take_max = f.take;
  if (f.spider) ++u.spider_req;
  if (r.status >= 200 && r.status <= 399) {
    ++u.status_ok;
  } else {
    ++u.status_err;
  }
  u.ips.Insert(ip.h64);
  if (r.time > u.last_time) u.last_time = r.time;
  ip.uris.Insert(u.h64);
  return *n;
}

// Status, method, user agent, browser and OS counts.
void Aggregator::feedCounters(const Fed& f) {
  const model::AccessRecord& r = f.r;
  status_.Add(r.status);
  methods_.Add(r.method);
  const std::string_view ua = r.user_agent;
  const std::string_view cut = truncate(ua);
  auto [it, created] = uas_.try_emplace(f.ua_hash);
  UACount& e = it->second;
  if (created) {
    ua_order_.push_back(f.ua_hash);
    e.cut = cut;
    e.browser = f.c.browser;
    e.os = f.c.os;
    if (ua.size() > kCutBytes) uas_long_ = true;
  }
  if (e.cut == cut) {
    ++e.n;
  } else {
    Count(uas_other_, cut);
  }
  if (e.browser == f.c.browser && e.os == f.c.os) {
    ++e.class_n;
  } else {
    browsers_.Add(f.c.browser);
    oses_.Add(f.c.os);
  }
}

RefNode& Aggregator::feedReferer(const Fed& f) {
  bool created = false;
  RefNode& n = referers_.Touch(truncate(f.r.referer), created);
  RefDim& ref = n.second;
  ++ref.request;
  ref.sent_bytes += f.r.resp_bytes;
  if (f.spider) ++ref.spider;
  return n;
}

void Aggregator::feedSpider(const Fed& f) {
  auto [it, created] = spiders_.try_emplace(f.c.spider_id);
  SpiderDim& sd = it->second;
  if (created) sd.name = pool_.Intern(f.c.spider_name);
  ++sd.total;
  ++sd.hours[f.hour];
  if (f.fake) ++sd.fake;
}

// Status 404 only, by the cut path.
void Aggregator::feedMissing(const Fed& f) {
  bool created = false;
  MissingPath& mp = missing_.Touch(truncate(f.r.path), created).second;
  if (created) mp.first_time = f.r.time;
  ++mp.count;
  mp.last_time = f.r.time;
  if (f.spider) mp.spider = true;
}

// A page URI (crawlers included): the visitor's session and the minute's and
// day's unique sets. An entry that is already in a set (tagged) is not
// inserted again; the sets hold hash64 values, so equal hashes count once.
void Aggregator::feedVisit(const Fed& f, IPNode& ipn, const URINode& uri, const RefNode& referer) {
  Session& s = feedSession(f.r, f.c.date, f.c, ipn, f.ua_hash, uri, referer);
  IPDim& ip = ipn.second;
  if (ip.minute_tag != open_tag_) {
    open_ips_.Insert(ip.h64);
    ip.minute_tag = open_tag_;
  }
  if (s.minute_tag != open_tag_) {
    open_uvs_.Insert(s.uv_hash);
    s.minute_tag = open_tag_;
  }
  if (!ip.in_day_ips) {
    day_ips_.Insert(ip.h64);
    ip.in_day_ips = true;
    new_ips_.push_back(ip.h64);
  }
  const uint32_t hour = uint32_t{1} << f.hour;
  if ((ip.hours & hour) == 0) {
    ip.hours |= hour;
    ++hour_ips_[f.hour];
    hours_changed_ |= hour;
  }
  if ((s.hours & hour) == 0) {
    s.hours |= hour;
    ++hour_uvs_[f.hour];
    hours_changed_ |= hour;
  }
}

SessionNode& Aggregator::sessionOf(IPNode& ip, uint64_t ua_hash, bool& created) {
  // The session of a visitor (IP plus full user agent) is found by the
  // client's node and the agent's hash, usually straight from the client's
  // entry; its MD5 key is computed only when the session is created. In day
  // mode the key also holds the date, but all sessions are dropped with the
  // day, so the lookup needs no date.
  SessionNode* last = ip.second.last_session;
  if (last != nullptr && last->first.second == ua_hash) {
    sessions_.Mark(*last);
    return *last;
  }
  SessionNode& n = sessions_.Touch(SessionID{&ip, ua_hash}, created);
  ip.second.last_session = &n;
  return n;
}

Session& Aggregator::feedSession(const model::AccessRecord& r, int date, const Classified& c,
                                 IPNode& ip, uint64_t ua_hash, const URINode& uri,
                                 const RefNode& referer) {
  bool created = false;
  SessionNode& node = sessionOf(ip, ua_hash, created);
  Session& s = node.second;
  if (created) {
    const std::string_view addr = ip.first;
    if (interval_mode_) {
      hashKeyDigest(std::initializer_list<std::string_view>{r.user_agent, addr}, s.key);
    } else {
      char buf[16];
      auto res = std::to_chars(buf, buf + sizeof buf, date);
      hashKeyDigest(std::initializer_list<std::string_view>{r.user_agent, addr,
                                                            std::string_view(buf, res.ptr - buf)},
                    s.key);
    }
    s.ua = pool_.Intern(truncate(r.user_agent));
    s.date = date;
    s.start_time = s.end_time = r.time;
    s.in_uri = &uri;
    s.referer = &referer;
    s.device = pool_.Intern(c.device);
    s.browser = pool_.Intern(c.browser);
    s.uv_hash = fnvAppend(fnvAppend(fnvAppend(kFNVOffset, addr), "|"), r.user_agent);
    if (day_uvs_.Insert(s.uv_hash)) new_uvs_.push_back(s.uv_hash);
  }
  if (interval_mode_ && r.time - s.end_time > cfg_.session_timeout) {
    s.start_time = r.time;
    s.in_uri = &uri;
    s.request = 0;
    s.pending = 0;
    s.restarted = true;
  }
  if (r.time < s.start_time) s.start_time = r.time;
  if (r.time > s.end_time) s.end_time = r.time;
  ++s.request;
  ++s.pending;
  s.last_uri = &uri;
  return s;
}

}  // namespace kestrovan::agg
