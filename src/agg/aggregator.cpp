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
  const std::string_view uri = r.URI, path = r.Path;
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
  if (cfg_.SlowTime <= 0) cfg_.SlowTime = 1.0;
  if (cfg_.SessionMode.empty()) cfg_.SessionMode = "day";
  if (cfg_.SessionTimeout <= 0) cfg_.SessionTimeout = 1800;
  if (cfg_.MaxSlowRows <= 0) cfg_.MaxSlowRows = 20000;
  intervalMode_ = cfg_.SessionMode == "interval";
  pathOnlyRules_ = rules.Methods.empty() && rules.Status.empty() && rules.UA.empty() &&
                   rules.Hosts.empty() && rules.IPs.empty();
  gen_ = newGen();
}

Aggregator Aggregator::New(Config cfg, const filter::Rules& rules,
                           const spider::Matcher& matcher) {
  return Aggregator(std::move(cfg), rules, matcher);
}

uint16_t Aggregator::classIndex(const UAClass& k) {
  const std::array<const void*, 4> id = {k.spider, k.cls.Device.data(), k.cls.Browser.data(),
                                         k.cls.OS.data()};
  if (auto it = classIDs_.find(id); it != classIDs_.end()) return it->second;
  if (classes_.size() >= kNoClass) return kNoClass;
  const auto n = static_cast<uint16_t>(classes_.size());
  classes_.push_back(k);
  classIDs_.emplace(id, n);
  return n;
}

Aggregator::UAInfo Aggregator::uaInfo(std::string_view ua) {
  if (auto it = uaNew_.find(ua); it != uaNew_.end()) return it->second;
  UAInfo info;
  if (auto it = uaOld_.find(ua); it != uaOld_.end()) {
    info = it->second;
  } else {
    info.k.spider = spider_->Match(ua);
    info.k.cls = ua::Parse(ua);
    info.cls = classIndex(info.k);
    info.hash = hash64(ua);
    if (ua.size() > kUACacheMaxBytes) return info;
  }
  if (uaNew_.size() >= kUACacheEntries) {
    uaOld_ = std::move(uaNew_);
    uaNew_ = {};
  }
  uaNew_.emplace(std::string(ua), info);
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
  TotalsAcc t = runBase_;
  t.Merge(day_, 1);
  t.Merge(seed_, -1);
  return t.Export();
}

Classified Aggregator::Classify(const model::AccessRecord& r) {
  Classified c;
  const LocalTime lt = clock_.At(r.Time);
  c.Date = lt.Date;
  c.Hour = lt.Hour;
  c.Minute = lt.Minute;
  c.Second = lt.Second;
  c.IP = r.RealIP.empty() ? std::string_view(r.RemoteAddr) : std::string_view(r.RealIP);
  c.entryGen = gen_;

  // The crawler and user-agent classes: from the client's entry when it
  // sends the agent it sent last, else from the agent cache.
  const UAClass* k = nullptr;
  IPDim* ip = nullptr;
  if (auto it = ips_.find(c.IP); it != ips_.end()) {
    c.ipEntry = &*it;
    ip = &it->second;
    if (ip->uaClass != kNoClass && std::string_view(r.UserAgent) == ip->UA) {
      k = &classes_[ip->uaClass];
      c.UAHash = ip->uaHash;
    }
  }
  UAInfo u;
  if (k == nullptr) {
    u = uaInfo(r.UserAgent);
    k = &u.k;
    c.UAHash = u.hash;
    if (ip != nullptr && u.cls != kNoClass && !r.UserAgent.empty() &&
        std::string_view(r.UserAgent) == ip->UA) {
      ip->uaClass = u.cls;
      ip->uaHash = u.hash;
    }
  }
  if (k->spider != nullptr) {
    c.IsSpider = true;
    c.SpiderID = k->spider->ID;
    c.SpiderName = k->spider->Name;
    c.IsFake = spider_->IsFake(c.IP, *k->spider);
  }
  c.Device = k->cls.Device;
  c.Browser = k->cls.Browser;
  c.OS = k->cls.OS;

  // The rules' answers are remembered in the URI's entry once it exists.
  if (auto it = uris_.find(r.URI); it != uris_.end()) {
    URIDim& d = it->second;
    if (!d.pageURIKnown) {
      d.pageURI = rules_->IsPageURI(r.URI);
      d.pageURIKnown = true;
    }
    c.IsPageURI = d.pageURI;
    if (pathOnlyRules_ && PathFromURI(r)) {
      if (!d.pageKnown) {
        d.page = rules_->IsPage(r);
        d.pageKnown = true;
      }
      c.IsPage = d.page;
    } else {
      c.IsPage = rules_->IsPage(r);
    }
    c.uriEntry = &*it;
    // FeedClassified will add the pair to both unique sets and find the
    // client's session: start loading them now.
    if (ip != nullptr) {
      d.IPs.Prefetch(ip->h64);
      ip->uris.Prefetch(d.h64);
      if (ip->lastSession != nullptr) __builtin_prefetch(ip->lastSession);
    }
  } else {
    c.IsPage = rules_->IsPage(r);
    c.IsPageURI = rules_->IsPageURI(r.URI);
  }
  return c;
}

void Aggregator::closeOpenMinute() {
  MinuteBucket* b = minutes_[(curMinute_ / 100) * 60 + curMinute_ % 100].get();
  if (b != nullptr && !b->Closed) {
    // IPFinal is 0 unless the minute was closed before and reopened, so
    // adding keeps the counts of earlier periods.
    b->IPFinal += static_cast<int64_t>(openIPs_.size());
    b->UVFinal += static_cast<int64_t>(openUVs_.size());
    b->Closed = true;
  }
  openIPs_.clear();
  openUVs_.clear();
  ++openTag_;
}

MinuteBucket& Aggregator::bucket(int hour, int minute, int date) {
  std::unique_ptr<MinuteBucket>& p = minutes_[hour * 60 + minute];
  if (!p) {
    p = std::make_unique<MinuteBucket>();
    p->Date = date;
    p->Hour = hour;
    p->Minute = minute;
  } else if (p->Closed) {
    // A late request for a closed minute: it gets fresh (empty) sets again.
    p->Closed = false;
    p->Reopened = true;
  }
  return *p;
}

void Aggregator::commitSecond() {
  if (curSecKey_ < 0) return;
  SecCounter& s = secs_[curSecKey_];
  s.Req += curSec_.Req;
  s.Sent += curSec_.Sent;
  s.Recv += curSec_.Recv;
  curSecKey_ = -1;
  curSec_ = {};
}

void Aggregator::addTotals(TotalsAcc& t, const model::AccessRecord& r, const Classified& c,
                           bool slow) {
  ++t.Request;
  t.SentBytes += r.RespBytes;
  t.RecvBytes += r.ReqBytes;
  if (c.IsPage) {
    ++t.PageRequest;
    switch (r.Status) {
      case 200: case 404: case 499: case 500: case 502: case 504:
        t.Status.Add(r.Status);
        break;
      default:
        ++t.StatusOthers;
    }
    t.Methods.Add(r.Method);
  } else {
    ++t.FilteredOut;
  }
  if (c.IsSpider) {
    ++t.SpiderReq;
    if (c.IsFake) ++t.FakeSpider;
  }
  if (slow) ++t.SlowCount;
  if (c.IsPageURI && c.IsPage && !c.IsSpider) ++t.PV;
}

void Aggregator::FeedClassified(const model::AccessRecord& r, const Classified& c) {
  if (c.Date != date_) RollDate(c.Date);

  // Hand-built values are kept in range: the fields index fixed arrays.
  const int hour = std::clamp(c.Hour, 0, 23);
  const int minute = std::clamp(c.Minute, 0, 59);
  const int second = std::clamp(c.Second, 0, 59);
  // A non-number duration would poison every sum it joins.
  const double take = std::isfinite(r.TakeTime) ? r.TakeTime : 0.0;
  const bool spider = c.IsSpider;
  const bool fake = c.IsSpider && c.IsFake;
  const bool slow = take >= cfg_.SlowTime;
  const std::string_view ua = r.UserAgent;
  const uint64_t ua_hash = c.UAHash != 0 ? c.UAHash : hash64(ua);

  // Minute change, then the minute's bucket and counters.
  const int minute_key = hour * 100 + minute;
  if (minute_key != curMinute_) {
    closeOpenMinute();
    curMinute_ = minute_key;
  }
  MinuteBucket& b = bucket(hour, minute, c.Date);
  if (!b.dirty) {
    b.dirty = true;
    dirtyMinutes_.push_back(&b);
  }
  MinuteCounts& m = b.pending;
  ++m.Request;
  m.SentBytes += r.RespBytes;
  m.RecvBytes += r.ReqBytes;
  m.TakeSum += take;
  ++m.TakeCount;
  if (take > b.TakeMax) b.TakeMax = take;
  if (r.IsGzip) ++m.Gzip;
  if (spider) {
    ++m.Spider;
    if (fake) ++m.Fake;
  }
  if (c.IsPage) ++m.PageReq;
  if (r.Method == "GET") {
    ++m.MethodGet;
  } else if (r.Method == "POST") {
    ++m.MethodPost;
  }
  if (c.Device == "pc") {
    ++m.PC;
  } else if (c.Device == "mobile") {
    ++m.Mobile;
  }
  switch (r.Status) {
    case 200: ++m.Status200; break;
    case 404: ++m.Status404; break;
    case 499: ++m.Status499; break;
    case 500: ++m.Status500; break;
    case 502: ++m.Status502; break;
    case 504: ++m.Status504; break;
    default: ++m.StatusOth;
  }

  // Second counter.
  const int sec_key = minute_key * 100 + second;
  if (sec_key != curSecKey_) {
    commitSecond();
    curSecKey_ = sec_key;
  }
  ++curSec_.Req;
  curSec_.Sent += r.RespBytes;
  curSec_.Recv += r.ReqBytes;

  // Slow request.
  if (slow) {
    ++m.Slow;
    if (slow_.size() < static_cast<size_t>(cfg_.MaxSlowRows)) {
      slow_.push_back(SlowRow{c.Date, r.URI, std::string(c.IP), r.Method, r.Status, take, r.Time,
                              spider, c.SpiderID});
    }
  }

  // IP table (before the URI table, which needs the IP's hash).
  IPNode* ipn = hinted<IPNode>(c.ipEntry, c.entryGen, c.IP);
  if (ipn == nullptr) {
    auto [it, created] = ips_.try_emplace(c.IP);
    if (created) {
      it->second.FirstTime = r.Time;
      it->second.h64 = hash64(c.IP);
    }
    ipn = &*it;
  }
  IPDim& ip = ipn->second;
  if (!ip.dirty) {
    ip.dirty = true;
    dirtyIPs_.push_back(ipn);
  }
  ++ip.Request;
  ip.SentBytes += r.RespBytes;
  ip.RecvBytes += r.ReqBytes;
  if (r.Time > ip.LastTime) ip.LastTime = r.Time;
  if (c.IsPage) ++ip.PageReq;
  if (spider) {
    ++ip.Spider;
    ip.SpiderID = c.SpiderID;
  }
  if (c.IsFake) ip.Fake = true;
  // The client's agent is known to be this one when Classify matched it
  // (same hash); otherwise the texts are compared.
  if (!ua.empty() && !(ip.uaClass != kNoClass && ip.uaHash == ua_hash)) {
    const std::string_view cut = truncate(ua);
    if (ip.UA != cut) {
      ip.UA = pool_.Intern(cut);
      ip.uaClass = kNoClass;  // Classify learns the new agent's class
    }
  }
  ip.uas.Insert(ua_hash);

  // URI table, by the full URI.
  URINode* un = hinted<URINode>(c.uriEntry, c.entryGen, r.URI);
  if (un == nullptr) {
    auto [it, created] = uris_.try_emplace(r.URI);
    if (created) it->second.h64 = hash64(r.URI);
    un = &*it;
  }
  URIDim& u = un->second;
  if (!u.dirty) {
    u.dirty = true;
    dirtyURIs_.push_back(un);
  }
  ++u.Request;
  if (c.IsPage) ++u.PageReq;
  u.SentBytes += r.RespBytes;
  u.RecvBytes += r.ReqBytes;
  u.TakeSum += take;
  if (take > u.TakeMax) u.TakeMax = take;
  if (spider) ++u.SpiderReq;
  if (r.Status >= 200 && r.Status <= 399) {
    ++u.StatusOK;
  } else {
    ++u.StatusErr;
  }
  u.IPs.Insert(ip.h64);
  if (r.Time > u.LastTime) u.LastTime = r.Time;
  ip.uris.Insert(u.h64);

  // Flat counters.
  status_.Add(r.Status);
  methods_.Add(r.Method);
  {
    const std::string_view cut = truncate(ua);
    auto [it, created] = uas_.try_emplace(ua_hash);
    UACount& e = it->second;
    if (created) {
      e.cut = cut;
      e.browser = c.Browser;
      e.os = c.OS;
      if (ua.size() > kCutBytes) uasLong_ = true;
    }
    if (e.cut == cut) {
      ++e.n;
    } else {
      Count(uasOther_, cut);
    }
    if (e.browser == c.Browser && e.os == c.OS) {
      ++e.classN;
    } else {
      browsers_.Add(c.Browser);
      oses_.Add(c.OS);
    }
  }

  // Referer table.
  auto [ref_it, ref_new] = referers_.try_emplace(truncate(r.Referer));
  RefDim& ref = ref_it->second;
  if (!ref.dirty) {
    ref.dirty = true;
    dirtyRefs_.push_back(&*ref_it);
  }
  ++ref.Request;
  ref.SentBytes += r.RespBytes;
  if (spider) ++ref.Spider;

  // Crawler table.
  if (spider) {
    auto [sp_it, sp_new] = spiders_.try_emplace(c.SpiderID);
    SpiderDim& sd = sp_it->second;
    if (sp_new) sd.Name = pool_.Intern(c.SpiderName);
    ++sd.Total;
    ++sd.Hours[hour];
    if (fake) ++sd.Fake;
  }

  // Missing paths: 404 only.
  if (r.Status == 404) {
    auto [mp_it, mp_new] = missing_.try_emplace(truncate(r.Path));
    MissingPath& mp = mp_it->second;
    if (mp_new) mp.FirstTime = r.Time;
    if (!mp.dirty) {
      mp.dirty = true;
      dirtyMissing_.push_back(&*mp_it);
    }
    ++mp.Count;
    mp.LastTime = r.Time;
    if (spider) mp.Spider = true;
  }

  // Session and unique sets: page URIs only, crawlers included. An entry that
  // is already in a set (tagged) is not inserted again; the sets themselves
  // hold hash64 values, so equal hashes still count once.
  if (c.IsPageURI) {
    Session& s = feedSession(r, c.Date, c, *ipn, ua_hash, *un, *ref_it);
    if (ip.minuteTag != openTag_) {
      openIPs_.Insert(ip.h64);
      ip.minuteTag = openTag_;
    }
    if (s.minuteTag != openTag_) {
      openUVs_.Insert(s.uvHash);
      s.minuteTag = openTag_;
    }
    if (!ip.inDayIPs) {
      dayIPs_.Insert(ip.h64);
      ip.inDayIPs = true;
    }
  }

  addTotals(day_, r, c, slow);
}

SessionNode& Aggregator::sessionOf(IPNode& ip, uint64_t ua_hash, bool& created) {
  // The session of a visitor (IP plus full user agent) is found by the
  // client's node and the agent's hash, usually straight from the client's
  // entry; its MD5 key is computed only when the session is created. In day
  // mode the key also holds the date, but all sessions are dropped with the
  // day, so the lookup needs no date.
  SessionNode* last = ip.second.lastSession;
  if (last != nullptr && last->first.second == ua_hash) return *last;
  auto [it, made] = sessions_.try_emplace(SessionID{&ip, ua_hash});
  created = made;
  ip.second.lastSession = &*it;
  return *it;
}

Session& Aggregator::feedSession(const model::AccessRecord& r, int date, const Classified& c,
                                 IPNode& ip, uint64_t ua_hash, const URINode& uri,
                                 const RefNode& referer) {
  bool created = false;
  SessionNode& node = sessionOf(ip, ua_hash, created);
  Session& s = node.second;
  if (created) {
    const std::string_view addr = ip.first;
    if (intervalMode_) {
      hashKeyDigest(std::initializer_list<std::string_view>{r.UserAgent, addr}, s.Key);
    } else {
      char buf[16];
      auto res = std::to_chars(buf, buf + sizeof buf, date);
      hashKeyDigest(
          std::initializer_list<std::string_view>{r.UserAgent, addr, std::string_view(buf, res.ptr - buf)},
          s.Key);
    }
    s.UA = pool_.Intern(truncate(r.UserAgent));
    s.Date = date;
    s.StartTime = s.EndTime = r.Time;
    s.InURI = &uri;
    s.Referer = &referer;
    s.Device = pool_.Intern(c.Device);
    s.Browser = pool_.Intern(c.Browser);
    s.uvHash = fnvAppend(fnvAppend(fnvAppend(kFNVOffset, addr), "|"), r.UserAgent);
    dayUVs_.Insert(s.uvHash);
  }
  if (!s.dirty) {
    s.dirty = true;
    dirtySessions_.push_back(&node);
  }
  if (intervalMode_ && r.Time - s.EndTime > cfg_.SessionTimeout) {
    s.StartTime = r.Time;
    s.InURI = &uri;
    s.Request = 0;
    s.pending = 0;
    s.restarted = true;
  }
  if (r.Time < s.StartTime) s.StartTime = r.Time;
  if (r.Time > s.EndTime) s.EndTime = r.Time;
  ++s.Request;
  ++s.pending;
  s.LastURI = &uri;
  return s;
}

}  // namespace kestrovan::agg
