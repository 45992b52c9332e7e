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
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agg/hash_set64.h"
#include "agg/minute_columns.h"
#include "agg/small_counter.h"
#include "agg/snapshot.h"

namespace kestrovan::agg {

// Additive counters of one minute, since the previous flush: the ADD values
// of minute_columns.h.
struct MinuteCounts {
  KV_MINUTE_VALUES(KV_MINUTE_FIELD, KV_MINUTE_NONE)
};

// Requests, response and request bytes of one second since the previous flush.
struct SecCounter {
  int64_t req = 0, sent = 0, recv = 0;
};

// The seconds of one minute that saw a request since the previous flush.
struct MinuteSeconds {
  std::array<SecCounter, 60> at;
  uint64_t seen = 0;  // bit i: second i is in `at`
};

// One minute of the day that saw a request. Its unique IP and visitor sets
// live in the aggregator while the minute is open (at most one minute is open
// at a time: the one of the latest request); closing it folds their sizes into
// ip_final/uv_final.
struct MinuteBucket {
  int date = 0, hour = 0, minute = 0;
  MinuteCounts pending;
  double take_max = 0;  // of the whole minute
  int64_t ip_final = 0, uv_final = 0;
  int64_t sec_req = 0, sec_sent = 0, sec_recv = 0;  // per-second peaks, computed at flush
  // Per-second counters since the previous flush; null when none. A bucket
  // holding some is dirty (it saw the requests they count).
  std::unique_ptr<MinuteSeconds> seconds;
  bool closed = false, reopened = false;
  bool dirty = false;
};

struct URIDim {
  // Since the previous flush.
  int64_t request = 0, page_req = 0, spider_req = 0, sent_bytes = 0, recv_bytes = 0;
  double take_sum = 0;
  int64_t status_ok = 0, status_err = 0;
  // Of the whole day.
  double take_max = 0;
  int64_t last_time = 0;
  HashSet64 ips;     // hash64 of each client IP
  uint64_t h64 = 0;  // hash64 of the URI, for the IP's URI set
  bool dirty = false;
  // The filter rules' answers for this URI, remembered by Classify (the
  // rules never change): IsPageURI depends on the URI alone, IsPage on the
  // path alone when the rules only look at the path.
  bool page_uri_known = false, page_uri = false;
  bool page_known = false, page = false;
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
  int64_t request = 0, page_req = 0, spider = 0, sent_bytes = 0, recv_bytes = 0;
  // Of the whole day.
  int64_t spider_id = 0, first_time = 0, last_time = 0;
  std::string_view ua;      // last non-empty user agent, cut; pooled
  HashSet64 uas;            // hash64 of each full user agent
  HashSet64 uris;           // hash64 of each URI
  uint64_t h64 = 0;         // hash64 of the IP
  uint64_t minute_tag = 0;  // == the aggregator's open-minute tag: already in the minute's IP set
  // A client mostly sends one user agent: the class of UA (when UA is the
  // whole agent) and its hash, so most requests skip the agent cache, and the
  // session of its latest page request.
  uint64_t ua_hash = 0;
  SessionNode* last_session = nullptr;
  uint16_t ua_class = kNoClass;
  uint32_t hours = 0;  // bit h: already counted among hour h's distinct addresses
  bool fake = false;
  bool in_day_ips = false;  // already in the day IP set
  bool dirty = false;
};

struct RefDim {
  int64_t request = 0, spider = 0, sent_bytes = 0;  // since the previous flush
  bool dirty = false;
};

using RefNode = std::pair<const std::string, RefDim>;

struct SpiderDim {
  std::string_view name;  // pooled
  int64_t total = 0, fake = 0;
  std::array<int64_t, 24> hours{};
  // The values at the previous flush.
  int64_t total_sent = 0, fake_sent = 0;
  std::array<int64_t, 24> hours_sent{};
};

// One visitor (IP plus full user agent) of the day; in interval mode one
// visit, restarted after an idle gap. Its client is the IP node of its
// table key; URIs and referer are nodes of those tables (cut to 512 bytes
// when handed out), which keeps the many sessions of a day small.
struct Session {
  unsigned char key[16];             // MD5 digest of the key parts
  std::string_view ua;               // cut; pooled
  std::string_view device, browser;  // pooled
  const URINode* in_uri = nullptr;
  const URINode* last_uri = nullptr;
  const RefNode* referer = nullptr;
  int date = 0;
  int64_t start_time = 0, end_time = 0, request = 0;
  uint64_t uv_hash = 0;     // hash64(IP + "|" + user agent)
  uint64_t minute_tag = 0;  // == the open-minute tag: already in the minute's visitor set
  int64_t pending = 0;      // requests since the previous flush (of the new visit after a restart)
  uint32_t hours = 0;       // bit h: already counted among hour h's distinct visitors
  bool restarted = false;   // the visit restarted since the previous flush
  bool dirty = false;
};

struct MissingPath {
  int64_t count = 0;  // since the previous flush
  int64_t first_time = 0, last_time = 0;
  bool spider = false;
  bool dirty = false;
};

// Request totals as the aggregator keeps them (Totals is the form handed out):
// the per-status and per-method counts sit in small scanned tables rather
// than hash maps, as they are updated for every request.
struct TotalsAcc {
  int64_t request = 0, page_request = 0, pv = 0, spider_req = 0, fake_spider = 0, slow_count = 0,
          sent_bytes = 0, recv_bytes = 0;
  SmallCounter<int> status;
  int64_t status_others = 0;
  SmallCounter<std::string> methods;
  int64_t parse_errors = 0, filtered_out = 0;

  Totals Export() const {
    Totals t;
    t.request = request;
    t.page_request = page_request;
    t.pv = pv;
    t.spider_req = spider_req;
    t.fake_spider = fake_spider;
    t.slow_count = slow_count;
    t.sent_bytes = sent_bytes;
    t.recv_bytes = recv_bytes;
    for (const auto& [k, n] : status.items())
      if (n != 0) t.status[k] = n;
    t.status_others = status_others;
    for (const auto& [k, n] : methods.items())
      if (n != 0) t.methods[k] = n;
    t.parse_errors = parse_errors;
    t.filtered_out = filtered_out;
    return t;
  }
  // Adds `sign` times every count of `o`.
  void Merge(const TotalsAcc& o, int64_t sign) {
    request += sign * o.request;
    page_request += sign * o.page_request;
    pv += sign * o.pv;
    spider_req += sign * o.spider_req;
    fake_spider += sign * o.fake_spider;
    slow_count += sign * o.slow_count;
    sent_bytes += sign * o.sent_bytes;
    recv_bytes += sign * o.recv_bytes;
    for (const auto& [k, n] : o.status.items()) status.Add(k, sign * n);
    status_others += sign * o.status_others;
    for (const auto& [k, n] : o.methods.items()) methods.Add(k, sign * n);
    parse_errors += sign * o.parse_errors;
    filtered_out += sign * o.filtered_out;
  }
  static TotalsAcc From(const Totals& t) {
    TotalsAcc a;
    a.request = t.request;
    a.page_request = t.page_request;
    a.pv = t.pv;
    a.spider_req = t.spider_req;
    a.fake_spider = t.fake_spider;
    a.slow_count = t.slow_count;
    a.sent_bytes = t.sent_bytes;
    a.recv_bytes = t.recv_bytes;
    for (const auto& [k, n] : t.status) a.status.Add(k, n);
    a.status_others = t.status_others;
    for (const auto& [k, n] : t.methods) a.methods.Add(k, n);
    a.parse_errors = t.parse_errors;
    a.filtered_out = t.filtered_out;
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
  int64_t class_n = 0;
};

}  // namespace kestrovan::agg
