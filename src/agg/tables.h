// The entries of an Aggregator's in-memory tables. Internal to the agg
// subsystem: the aggregator owns every entry, and string views inside them
// point either into the key of another table's node (stable until the day
// roll, because node maps never move their nodes and no entry is erased
// within a day) or into the aggregator's StringPool (also day-lived).
//
// Additive values are kept as "pending" counts: what was added since the
// previous flush. A flush reports them as the deltas and zeroes them, which is
// the same as remembering the values of the previous flush and subtracting,
// at half the memory. Entries that were fed since the previous flush are
// "dirty" and listed by the aggregator, so a flush visits only those.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agg/hash_set64.h"
#include "agg/small_counter.h"
#include "agg/snapshot.h"

namespace kestrovan::agg {

// Additive counters of one minute, since the previous flush.
struct MinuteCounts {
  int64_t Request = 0, PageReq = 0, SentBytes = 0, RecvBytes = 0;
  double TakeSum = 0;
  int64_t TakeCount = 0;
  int64_t MethodGet = 0, MethodPost = 0, Gzip = 0, PC = 0, Mobile = 0, Spider = 0, Fake = 0,
          Slow = 0;
  int64_t Status200 = 0, Status404 = 0, Status499 = 0, Status500 = 0, Status502 = 0,
          Status504 = 0, StatusOth = 0;
};

// One minute of the day that saw a request. Its unique IP and visitor sets
// live in the aggregator while the minute is open (at most one minute is open
// at a time: the one of the latest request); closing it folds their sizes into
// IPFinal/UVFinal.
struct MinuteBucket {
  int Date = 0, Hour = 0, Minute = 0;
  MinuteCounts pending;
  double TakeMax = 0;  // of the whole minute
  int64_t IPFinal = 0, UVFinal = 0;
  int64_t SecReq = 0, SecSent = 0, SecRecv = 0;  // per-second peaks, computed at flush
  bool Closed = false, Reopened = false;
  bool dirty = false;
};

// Requests, response and request bytes of one second since the previous flush.
struct SecCounter {
  int64_t Req = 0, Sent = 0, Recv = 0;
};

struct URIDim {
  // Since the previous flush.
  int64_t Request = 0, PageReq = 0, SpiderReq = 0, SentBytes = 0, RecvBytes = 0;
  double TakeSum = 0;
  int64_t StatusOK = 0, StatusErr = 0;
  // Of the whole day.
  double TakeMax = 0;
  int64_t LastTime = 0;
  HashSet64 IPs;     // hash64 of each client IP
  uint64_t h64 = 0;  // hash64 of the URI, for the IP's URI set
  bool dirty = false;
  // The filter rules' answers for this URI, remembered by Classify (the
  // rules never change): IsPageURI depends on the URI alone, IsPage on the
  // path alone when the rules only look at the path.
  bool pageURIKnown = false, pageURI = false;
  bool pageKnown = false, page = false;
};

// A node of the URI table: the full URI and its entry.
using URINode = std::pair<const std::string, URIDim>;

struct IPDim;
struct Session;
using IPNode = std::pair<const std::string, IPDim>;
using SessionID = std::pair<const IPNode*, uint64_t>;  // client, hash64 of the user agent
using SessionNode = std::pair<const SessionID, Session>;

// No entry of the aggregator's table of user-agent classes.
inline constexpr uint16_t kNoClass = 0xffff;

struct IPDim {
  // Since the previous flush.
  int64_t Request = 0, PageReq = 0, Spider = 0, SentBytes = 0, RecvBytes = 0;
  // Of the whole day.
  int64_t SpiderID = 0, FirstTime = 0, LastTime = 0;
  std::string_view UA;      // last non-empty user agent, cut; pooled
  HashSet64 uas;            // hash64 of each full user agent
  HashSet64 uris;           // hash64 of each URI
  uint64_t h64 = 0;         // hash64 of the IP
  uint64_t minuteTag = 0;   // == the aggregator's open-minute tag: already in the minute's IP set
  // A client mostly sends one user agent: the class of UA (when UA is the
  // whole agent) and its hash, so most requests skip the agent cache, and the
  // session of its latest page request.
  uint64_t uaHash = 0;
  SessionNode* lastSession = nullptr;
  uint16_t uaClass = kNoClass;
  bool Fake = false;
  bool inDayIPs = false;    // already in the day IP set
  bool dirty = false;
};

struct RefDim {
  int64_t Request = 0, Spider = 0, SentBytes = 0;  // since the previous flush
  bool dirty = false;
};

using RefNode = std::pair<const std::string, RefDim>;

struct SpiderDim {
  std::string_view Name;  // pooled
  int64_t Total = 0, Fake = 0;
  std::array<int64_t, 24> Hours{};
  // The values at the previous flush.
  int64_t totalSent = 0, fakeSent = 0;
  std::array<int64_t, 24> hoursSent{};
};

// One visitor (IP plus full user agent) of the day; in interval mode one
// visit, restarted after an idle gap. Its client is the IP node of its
// table key; URIs and referer are nodes of those tables (cut to 512 bytes
// when handed out), which keeps the many sessions of a day small.
struct Session {
  unsigned char Key[16];  // MD5 digest of the key parts
  std::string_view UA;    // cut; pooled
  std::string_view Device, Browser;  // pooled
  const URINode* InURI = nullptr;
  const URINode* LastURI = nullptr;
  const RefNode* Referer = nullptr;
  int Date = 0;
  int64_t StartTime = 0, EndTime = 0, Request = 0;
  uint64_t uvHash = 0;     // hash64(IP + "|" + user agent)
  uint64_t minuteTag = 0;  // == the open-minute tag: already in the minute's visitor set
  int64_t pending = 0;     // requests since the previous flush (of the new visit after a restart)
  bool restarted = false;  // the visit restarted since the previous flush
  bool dirty = false;
};

struct MissingPath {
  int64_t Count = 0;  // since the previous flush
  int64_t FirstTime = 0, LastTime = 0;
  bool Spider = false;
  bool dirty = false;
};

// Request totals as the aggregator keeps them (Totals is the form handed out):
// the per-status and per-method counts sit in small scanned tables rather
// than hash maps, as they are updated for every request.
struct TotalsAcc {
  int64_t Request = 0, PageRequest = 0, PV = 0, SpiderReq = 0, FakeSpider = 0, SlowCount = 0,
          SentBytes = 0, RecvBytes = 0;
  SmallCounter<int> Status;
  int64_t StatusOthers = 0;
  SmallCounter<std::string> Methods;
  int64_t ParseErrors = 0, FilteredOut = 0;

  Totals Export() const {
    Totals t;
    t.Request = Request;
    t.PageRequest = PageRequest;
    t.PV = PV;
    t.SpiderReq = SpiderReq;
    t.FakeSpider = FakeSpider;
    t.SlowCount = SlowCount;
    t.SentBytes = SentBytes;
    t.RecvBytes = RecvBytes;
    for (const auto& [k, n] : Status.items())
      if (n != 0) t.Status[k] = n;
    t.StatusOthers = StatusOthers;
    for (const auto& [k, n] : Methods.items())
      if (n != 0) t.Methods[k] = n;
    t.ParseErrors = ParseErrors;
    t.FilteredOut = FilteredOut;
    return t;
  }
  // Adds `sign` times every count of `o`.
  void Merge(const TotalsAcc& o, int64_t sign) {
    Request += sign * o.Request;
    PageRequest += sign * o.PageRequest;
    PV += sign * o.PV;
    SpiderReq += sign * o.SpiderReq;
    FakeSpider += sign * o.FakeSpider;
    SlowCount += sign * o.SlowCount;
    SentBytes += sign * o.SentBytes;
    RecvBytes += sign * o.RecvBytes;
    for (const auto& [k, n] : o.Status.items()) Status.Add(k, sign * n);
    StatusOthers += sign * o.StatusOthers;
    for (const auto& [k, n] : o.Methods.items()) Methods.Add(k, sign * n);
    ParseErrors += sign * o.ParseErrors;
    FilteredOut += sign * o.FilteredOut;
  }
  static TotalsAcc From(const Totals& t) {
    TotalsAcc a;
    a.Request = t.Request;
    a.PageRequest = t.PageRequest;
    a.PV = t.PV;
    a.SpiderReq = t.SpiderReq;
    a.FakeSpider = t.FakeSpider;
    a.SlowCount = t.SlowCount;
    a.SentBytes = t.SentBytes;
    a.RecvBytes = t.RecvBytes;
    for (const auto& [k, n] : t.Status) a.Status.Add(k, n);
    a.StatusOthers = t.StatusOthers;
    for (const auto& [k, n] : t.Methods) a.Methods.Add(k, n);
    a.ParseErrors = t.ParseErrors;
    a.FilteredOut = t.FilteredOut;
    return a;
  }
};

// Requests per user agent since the previous flush, found by the agent's
// hash; `cut` is the agent's first 512 bytes (the key handed out). The
// browser and OS of an agent's requests are counted here too (classN times
// browser and os), which saves two table lookups per request; a request
// whose browser or OS differ from the entry's is counted directly.
struct UACount {
  std::string cut;
  int64_t n = 0;
  std::string browser, os;
  int64_t classN = 0;
};

}  // namespace kestrovan::agg
