// Totals and Snapshot: what an Aggregator hands to the Store at each flush.
// A Snapshot is self-contained (it shares nothing with the aggregator) and
// carries, per value, either a delta since the previous flush, an absolute
// value, or a peak; the store's upsert rule for each column matches that kind.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace kestrovan::agg {

// Request totals: running (since the aggregator was created) or of one day.
struct Totals {
  int64_t Request = 0;
  int64_t PageRequest = 0;
  int64_t PV = 0;
  int64_t SpiderReq = 0;
  int64_t FakeSpider = 0;
  int64_t SlowCount = 0;
  int64_t SentBytes = 0;
  int64_t RecvBytes = 0;
  absl::flat_hash_map<int, int64_t> Status;            // page requests per 200/404/499/500/502/504
  int64_t StatusOthers = 0;                            // page requests with any other status
  absl::flat_hash_map<std::string, int64_t> Methods;   // page requests per method
  int64_t ParseErrors = 0;                             // never incremented by the aggregator
  int64_t FilteredOut = 0;                             // requests that are not page requests
};

// One slow request as listed between two flushes.
struct SlowRow {
  int Date = 0;
  std::string URI;  // full, not truncated
  std::string IP;
  std::string Method;
  int Status = 0;
  double Take = 0;  // seconds
  int64_t Time = 0;
  bool Spider = false;
  int64_t SpiderID = 0;
};

// One minute bucket with new traffic. Kinds: key, delta (since the previous
// flush), absolute, peak (within the requests fed since the previous flush).
struct MinuteDelta {
  int Date = 0, Hour = 0, Minute = 0;  // key
  int64_t SiteID = 0;                  // key
  int64_t Request = 0, PageReq = 0, SentBytes = 0, RecvBytes = 0;  // delta
  int64_t SecReq = 0, SecSentBytes = 0, SecRecvBytes = 0;          // peak
  double TakeSum = 0;                                              // delta
  double TakeMax = 0;                                              // absolute
  int64_t TakeCount = 0;                                           // delta
  int64_t MethodGet = 0, MethodPost = 0, Gzip = 0, PC = 0, Mobile = 0, Spider = 0, Fake = 0,
          Slow = 0;                                                // delta
  int64_t Status200 = 0, Status404 = 0, Status499 = 0, Status500 = 0, Status502 = 0,
          Status504 = 0, StatusOther = 0;                          // delta
  int64_t IPCount = 0, UVCount = 0;                                // absolute
};

struct URIDimDelta {
  std::string URI;
  int64_t Request = 0, PageReq = 0, SpiderReq = 0, SentBytes = 0, RecvBytes = 0;  // delta
  double TakeSum = 0;                                                             // delta
  double TakeMax = 0;                                                             // absolute
  int64_t StatusOK = 0, StatusErr = 0;                                            // delta
  int64_t UniqueIP = 0;                                                           // absolute
  int64_t LastTime = 0;                                                           // absolute
};

struct IPDimSnap {
  std::string IP;
  int64_t Request = 0, PageReq = 0, Spider = 0, SentBytes = 0, RecvBytes = 0;  // delta
  bool FAKE = false;                                                           // absolute
  int64_t SpiderID = 0, FirstTime = 0, LastTime = 0, UACount = 0, URICount = 0;  // absolute
  std::string UA;  // last non-empty user agent, cut to 512 bytes; absolute
};

struct RefDimDelta {
  std::string Referer;  // cut to 512 bytes; empty for no referer
  int64_t Request = 0, Spider = 0, SentBytes = 0;  // delta
};

// Every crawler seen this day, with its absolute day values.
struct SpiderDimSnap {
  int64_t SpiderID = 0;
  std::string Name;
  int64_t Total = 0;
  int64_t Fake = 0;
  std::array<int64_t, 24> Hours{};
  // The same counts since the previous flush, for a store that adds them up
  // (so that a day entered again, by a later run or a late line, continues
  // its stored rows instead of replacing them).
  int64_t TotalDelta = 0;
  int64_t FakeDelta = 0;
  std::array<int64_t, 24> HoursDelta{};
};

// A session with new requests, absolute.
struct SessionSnap {
  std::string Key;  // 32 lowercase hex digits
  std::string IP;
  std::string UA;
  int Date = 0;
  int64_t StartTime = 0, EndTime = 0, Request = 0;
  std::string InURI, LastURI, Referer, Device, Browser;
  // Requests since the previous flush, for a store that adds them up. When
  // Restarted, the visit began anew since then (interval mode): StartTime,
  // InURI and Request belong to the new visit, RequestDelta counts its
  // requests, and the stored row is to be replaced rather than added to.
  int64_t RequestDelta = 0;
  bool Restarted = false;
};

struct MissingSnap {
  std::string Path;      // cut to 512 bytes
  int Status = 404;
  int64_t Count = 0;     // delta
  int64_t FirstTime = 0, LastTime = 0;  // absolute
  bool Spider = false;                  // absolute
};

// The output of one flush. Keyed collections are vectors of entries whose
// keys are unique (the aggregator's map keys); their order is unspecified.
struct Snapshot {
  int Date = 0;  // 0 when the aggregator was never fed: callers skip it
  int64_t SiteID = 0;
  std::vector<MinuteDelta> Minutes;
  std::vector<URIDimDelta> URIs;
  std::vector<IPDimSnap> IPs;
  std::vector<RefDimDelta> Referers;
  std::vector<std::pair<int, int64_t>> Status;           // per status, since the previous flush
  std::vector<std::pair<std::string, int64_t>> Methods;  // per method
  std::vector<SpiderDimSnap> Spiders;                    // every crawler of the day, absolute
  std::vector<std::pair<std::string, int64_t>> UAs;      // per user agent (cut to 512 bytes)
  std::vector<std::pair<std::string, int64_t>> Browsers;
  std::vector<std::pair<std::string, int64_t>> OSes;
  std::vector<SessionSnap> Sessions;
  std::vector<SlowRow> Slow;
  std::vector<MissingSnap> Missing;
  int64_t DayUniqueIPs = 0;
  int64_t DayUniqueUVs = 0;
  int64_t DayUniqueURIs = 0;
  Totals DayTotals;  // copy of the day totals, absolute
  Totals RunTotals;  // copy of the running totals since the aggregator was created
};

}  // namespace kestrovan::agg
