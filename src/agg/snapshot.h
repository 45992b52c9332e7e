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

#include "agg/minute_columns.h"

namespace kestrovan::agg {

// Request totals: running (since the aggregator was created) or of one day.
struct Totals {
  int64_t request = 0;
  int64_t page_request = 0;
  int64_t pv = 0;
  int64_t spider_req = 0;
  int64_t fake_spider = 0;
  int64_t slow_count = 0;
  int64_t sent_bytes = 0;
  int64_t recv_bytes = 0;
  absl::flat_hash_map<int, int64_t> status;           // page requests per 200/404/499/500/502/504
  int64_t status_others = 0;                          // page requests with any other status
  absl::flat_hash_map<std::string, int64_t> methods;  // page requests per method
  int64_t parse_errors = 0;                           // never incremented by the aggregator
  int64_t filtered_out = 0;                           // requests that are not page requests
};

// The distinct page-viewing addresses and visitors of one hour of the day.
struct HourDistinct {
  int hour = 0;
  int64_t ips = 0, uvs = 0;
};

// One slow request as listed between two flushes.
struct SlowRow {
  int date = 0;
  std::string uri;  // full, not truncated
  std::string ip;
  std::string method;
  int status = 0;
  double take = 0;  // seconds
  int64_t time = 0;
  bool spider = false;
  int64_t spider_id = 0;
};

// One minute bucket with new traffic: its key, then every value of
// minute_columns.h (deltas since the previous flush, peaks within the
// requests fed since then, absolute unique counts and longest duration).
struct MinuteDelta {
  int date = 0, hour = 0, minute = 0;  // key
  int64_t site_id = 0;                 // key
  KV_MINUTE_VALUES(KV_MINUTE_FIELD, KV_MINUTE_FIELD)
};

struct URIDimDelta {
  std::string uri;
  int64_t request = 0, page_req = 0, spider_req = 0, sent_bytes = 0, recv_bytes = 0;  // delta
  double take_sum = 0;                                                                // delta
  double take_max = 0;                                                                // absolute
  int64_t status_ok = 0, status_err = 0;                                              // delta
  int64_t unique_ip = 0;                                                              // absolute
  int64_t last_time = 0;                                                              // absolute
};

struct IPDimSnap {
  std::string ip;
  int64_t request = 0, page_req = 0, spider = 0, sent_bytes = 0, recv_bytes = 0;      // delta
  bool fake = false;                                                                  // absolute
  int64_t spider_id = 0, first_time = 0, last_time = 0, ua_count = 0, uri_count = 0;  // absolute
  std::string ua;  // last non-empty user agent, cut to 512 bytes; absolute
};

struct RefDimDelta {
  std::string referer;                              // cut to 512 bytes; empty for no referer
  int64_t request = 0, spider = 0, sent_bytes = 0;  // delta
};

// Every crawler seen this day, with its absolute day values.
struct SpiderDimSnap {
  int64_t spider_id = 0;
  std::string name;
  int64_t total = 0;
  int64_t fake = 0;
  std::array<int64_t, 24> hours{};
  // The same counts since the previous flush, for a store that adds them up
  // (so that a day entered again, by a later run or a late line, continues
  // its stored rows instead of replacing them).
  int64_t total_delta = 0;
  int64_t fake_delta = 0;
  std::array<int64_t, 24> hours_delta{};
};

// A session with new requests, absolute.
struct SessionSnap {
  std::string key;  // 32 lowercase hex digits
  std::string ip;
  std::string ua;
  int date = 0;
  int64_t start_time = 0, end_time = 0, request = 0;
  std::string in_uri, last_uri, referer, device, browser;
  // Requests since the previous flush, for a store that adds them up. When
  // Restarted, the visit began anew since then (interval mode): StartTime,
  // InURI and Request belong to the new visit, RequestDelta counts its
  // requests, and the stored row is to be replaced rather than added to.
  int64_t request_delta = 0;
  bool restarted = false;
};

struct MissingSnap {
  std::string path;  // cut to 512 bytes
  int status = 404;
  int64_t count = 0;                      // delta
  int64_t first_time = 0, last_time = 0;  // absolute
  bool spider = false;                    // absolute
};

// The output of one flush. Keyed collections are vectors of entries whose
// keys are unique (the aggregator's map keys); their order is unspecified.
struct Snapshot {
  int date = 0;  // 0 when the aggregator was never fed: callers skip it
  int64_t site_id = 0;
  std::vector<MinuteDelta> minutes;
  std::vector<URIDimDelta> uris;
  std::vector<IPDimSnap> ips;
  std::vector<RefDimDelta> referers;
  std::vector<std::pair<int, int64_t>> status;           // per status, since the previous flush
  std::vector<std::pair<std::string, int64_t>> methods;  // per method
  std::vector<SpiderDimSnap> spiders;                    // every crawler of the day, absolute
  std::vector<std::pair<std::string, int64_t>> uas;      // per user agent (cut to 512 bytes)
  std::vector<std::pair<std::string, int64_t>> browsers;
  std::vector<std::pair<std::string, int64_t>> oses;
  std::vector<SessionSnap> sessions;
  std::vector<SlowRow> slow;
  std::vector<MissingSnap> missing;
  int64_t day_unique_ips = 0;
  int64_t day_unique_uvs = 0;
  // The hashes that joined the day's address and visitor sets since the
  // previous flush (hash64 values, each once a day), for the stored sets
  // that count distinct addresses and visitors over spans of days.
  std::vector<uint64_t> new_ips, new_uvs;
  // Distinct addresses and visitors of each hour that gained one since the
  // previous flush: (hour, count), absolute.
  std::vector<HourDistinct> hours;
  int64_t day_unique_uris = 0;
  Totals day_totals;  // copy of the day totals, absolute
  Totals run_totals;  // copy of the running totals since the aggregator was created
};

}  // namespace kestrovan::agg
