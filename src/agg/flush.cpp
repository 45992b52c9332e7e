// Flush, day roll and day seeding of the Aggregator.
#include <algorithm>
#include <string>

#include "agg/aggregator.h"

namespace kestrovan::agg {
namespace {

// Adds the counts of equal keys together (user agents whose first 512 bytes
// agree, or an agent counted under both tables).
std::vector<std::pair<std::string, int64_t>> MergeKeys(std::vector<std::pair<std::string, int64_t>> v) {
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
  s.Date = date_;
  s.SiteID = cfg_.SiteID;

  // Per-second peaks go to their minute's bucket; the counters are then
  // emptied, so a peak covers only the requests since the previous flush.
  commitSecond();
  for (const auto& [k, sc] : secs_) {
    MinuteBucket* b = minutes_[(k / 10000) * 60 + (k / 100) % 100].get();
    if (b == nullptr) continue;
    b->SecReq = std::max(b->SecReq, sc.Req);
    b->SecSent = std::max(b->SecSent, sc.Sent);
    b->SecRecv = std::max(b->SecRecv, sc.Recv);
  }
  secs_.clear();

  s.Minutes.reserve(dirtyMinutes_.size());
  for (MinuteBucket* b : dirtyMinutes_) {
    // The open minute is the one of the latest request and owns openIPs_.
    const bool open = !b->Closed;
    const int64_t live_ips = open ? static_cast<int64_t>(openIPs_.size()) : 0;
    const int64_t live_uvs = open ? static_cast<int64_t>(openUVs_.size()) : 0;
    const MinuteCounts& p = b->pending;
    MinuteDelta d;
    d.Date = date_;
    d.Hour = b->Hour;
    d.Minute = b->Minute;
    d.SiteID = cfg_.SiteID;
    d.Request = p.Request;
    d.PageReq = p.PageReq;
    d.SentBytes = p.SentBytes;
    d.RecvBytes = p.RecvBytes;
    d.SecReq = b->SecReq;
    d.SecSentBytes = b->SecSent;
    d.SecRecvBytes = b->SecRecv;
    d.TakeSum = p.TakeSum;
    d.TakeMax = b->TakeMax;
    d.TakeCount = p.TakeCount;
    d.MethodGet = p.MethodGet;
    d.MethodPost = p.MethodPost;
    d.Gzip = p.Gzip;
    d.PC = p.PC;
    d.Mobile = p.Mobile;
    d.Spider = p.Spider;
    d.Fake = p.Fake;
    d.Slow = p.Slow;
    d.Status200 = p.Status200;
    d.Status404 = p.Status404;
    d.Status499 = p.Status499;
    d.Status500 = p.Status500;
    d.Status502 = p.Status502;
    d.Status504 = p.Status504;
    d.StatusOther = p.StatusOth;
    // IPFinal holds the closed periods (0 for a minute never closed).
    d.IPCount = b->IPFinal + live_ips;
    d.UVCount = b->UVFinal + live_uvs;
    b->pending = {};
    b->SecReq = b->SecSent = b->SecRecv = 0;
    b->dirty = false;
    if (d.Request != 0 || d.PageReq != 0 || d.SentBytes != 0 || d.SecReq != 0)
      s.Minutes.push_back(d);
  }
  dirtyMinutes_.clear();

  s.URIs.reserve(dirtyURIs_.size());
  for (URINode* n : dirtyURIs_) {
    URIDim& u = n->second;
    if (u.Request != 0 || u.PageReq != 0) {
      s.URIs.push_back(URIDimDelta{n->first, u.Request, u.PageReq, u.SpiderReq, u.SentBytes,
                                   u.RecvBytes, u.TakeSum, u.TakeMax, u.StatusOK, u.StatusErr,
                                   static_cast<int64_t>(u.IPs.size()), u.LastTime});
    }
    u.Request = u.PageReq = u.SpiderReq = u.SentBytes = u.RecvBytes = 0;
    u.TakeSum = 0;
    u.StatusOK = u.StatusErr = 0;
    u.dirty = false;
  }
  dirtyURIs_.clear();

  s.IPs.reserve(dirtyIPs_.size());
  for (IPNode* n : dirtyIPs_) {
    IPDim& ip = n->second;
    if (ip.Request != 0) {
      s.IPs.push_back(IPDimSnap{n->first, ip.Request, ip.PageReq, ip.Spider, ip.SentBytes,
                                ip.RecvBytes, ip.Fake, ip.SpiderID, ip.FirstTime, ip.LastTime,
                                static_cast<int64_t>(ip.uas.size()),
                                static_cast<int64_t>(ip.uris.size()), std::string(ip.UA)});
    }
    ip.Request = ip.PageReq = ip.Spider = ip.SentBytes = ip.RecvBytes = 0;
    ip.dirty = false;
  }
  dirtyIPs_.clear();

  s.Referers.reserve(dirtyRefs_.size());
  for (RefNode* n : dirtyRefs_) {
    RefDim& r = n->second;
    if (r.Request != 0) s.Referers.push_back(RefDimDelta{n->first, r.Request, r.Spider, r.SentBytes});
    r = RefDim{};
  }
  dirtyRefs_.clear();

  s.Status = status_.Take();
  s.Methods = methods_.Take();
  s.UAs.reserve(uas_.size() + uasOther_.size());
  for (auto& [h, u] : uas_) {
    if (u.classN != 0) {
      browsers_.Add(u.browser, u.classN);
      oses_.Add(u.os, u.classN);
    }
    if (u.n != 0) s.UAs.emplace_back(std::move(u.cut), u.n);
  }
  for (auto& [k, n] : uasOther_) s.UAs.emplace_back(k, n);
  if (uasLong_ || !uasOther_.empty()) s.UAs = MergeKeys(std::move(s.UAs));
  uas_.clear();
  uasOther_.clear();
  uasLong_ = false;
  s.Browsers = browsers_.Take();
  s.OSes = oses_.Take();

  // Every crawler of the day, every time: their values are absolute.
  s.Spiders.reserve(spiders_.size());
  for (auto& [id, sd] : spiders_) {
    if (sd.Total == 0) continue;
    SpiderDimSnap& x = s.Spiders.emplace_back();
    x.SpiderID = id;
    x.Name = sd.Name;
    x.Total = sd.Total;
    x.Fake = sd.Fake;
    x.Hours = sd.Hours;
    x.TotalDelta = sd.Total - sd.totalSent;
    x.FakeDelta = sd.Fake - sd.fakeSent;
    for (size_t h = 0; h < 24; ++h) x.HoursDelta[h] = sd.Hours[h] - sd.hoursSent[h];
    sd.totalSent = sd.Total;
    sd.fakeSent = sd.Fake;
    sd.hoursSent = sd.Hours;
  }

  s.Sessions.reserve(dirtySessions_.size());
  for (SessionNode* n : dirtySessions_) {
    Session& x = n->second;
    s.Sessions.push_back(SessionSnap{hexDigest(x.Key), n->first.first->first, std::string(x.UA),
                                     x.Date, x.StartTime, x.EndTime, x.Request,
                                     std::string(truncate(x.InURI->first)),
                                     std::string(truncate(x.LastURI->first)), x.Referer->first,
                                     std::string(x.Device), std::string(x.Browser),
                                     x.pending, x.restarted});
    x.pending = 0;
    x.restarted = false;
    x.dirty = false;
  }
  dirtySessions_.clear();

  s.Slow = std::move(slow_);
  slow_ = {};

  s.Missing.reserve(dirtyMissing_.size());
  for (MissingNode* n : dirtyMissing_) {
    MissingPath& mp = n->second;
    if (mp.Count != 0) {
      s.Missing.push_back(MissingSnap{n->first, 404, mp.Count, mp.FirstTime, mp.LastTime, mp.Spider});
    }
    mp.Count = 0;
    mp.dirty = false;
  }
  dirtyMissing_.clear();

  s.DayUniqueIPs = static_cast<int64_t>(dayIPs_.size());
  s.DayUniqueUVs = static_cast<int64_t>(dayUVs_.size());
  s.DayUniqueURIs = static_cast<int64_t>(uris_.size());
  s.DayTotals = day_.Export();
  s.RunTotals = RunTotals();
  return s;
}

void Aggregator::RollDate(int date) {
  date_ = date;
  gen_ = newGen();  // hints taken before refer to entries about to go
  for (auto& b : minutes_) b.reset();
  dirtyMinutes_.clear();
  curMinute_ = 0;
  openIPs_.clear();
  openUVs_.clear();
  ++openTag_;
  secs_ = {};
  curSecKey_ = -1;
  curSec_ = {};
  // Sessions hold views into the IP, URI and referer keys and the pool, so
  // they go first and the pool last.
  sessions_ = {};
  dirtySessions_.clear();
  uris_ = {};
  dirtyURIs_.clear();
  ips_ = {};
  dirtyIPs_.clear();
  referers_ = {};
  dirtyRefs_.clear();
  missing_ = {};
  dirtyMissing_.clear();
  spiders_ = {};
  status_.clear();
  methods_.clear();
  uas_ = {};
  uasOther_ = {};
  uasLong_ = false;
  browsers_.clear();
  oses_.clear();
  slow_ = {};
  dayIPs_.clear();
  dayUVs_.clear();
  runBase_.Merge(day_, 1);
  runBase_.Merge(seed_, -1);
  day_ = TotalsAcc{};
  seed_ = TotalsAcc{};
  pool_.Clear();
}

int Aggregator::DateOf(const model::AccessRecord& r) { return clock_.At(r.Time).Date; }

bool Aggregator::WillRoll(const model::AccessRecord& r) {
  return date_ != 0 && DateOf(r) != date_;
}

void Aggregator::SeedDay(int date, const Totals& day) {
  if (date_ != 0 && date != date_) RollDate(date);
  date_ = date;
  // Requests fed before keep counting in the running totals.
  runBase_.Merge(day_, 1);
  runBase_.Merge(seed_, -1);
  day_ = TotalsAcc::From(day);
  seed_ = day_;
}

}  // namespace kestrovan::agg
