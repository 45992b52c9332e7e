// Aggregator: everything known in memory about the traffic of one site on one
// calendar day (per-minute buckets, per-second counters, per-URI, IP, referer,
// crawler, status, method, user-agent, browser and OS tables, visitor
// sessions, slow requests, missing paths, day-wide unique sets and totals),
// turned into incremental Snapshots by Flush.
//
// Use, per request: c = Classify(record), then FeedClassified(record, c).
// Per flush: Flush() returns what changed since the previous flush.
//
// Thread safety: an Aggregator has no lock of its own and is not thread-safe,
// Classify included (it keeps a per-user-agent cache). Its owner holds the
// site's lock around each Classify + FeedClassified pair and around Flush,
// RollDate, SeedDay and DateOf. The filter rules and the crawler
// matcher are shared with other aggregators and only read.
//
// The aggregator never touches a database and never fails. It keeps its own
// copies of what it takes from a record: nothing refers to the record after
// FeedClassified returns.
//
// Cost: a request is a handful of hash lookups (client, URI, referer,
// session, the per-agent cache) and no allocation once its client, URI and
// agent have been seen. Crawler and browser results are cached per user
// agent, the filter rules' answers per URI, and a session's MD5 key is
// computed only when the session is created (sessions are found by client
// and agent hash). A flush visits only the entries fed since the previous
// one. Memory grows with the day's distinct clients, URIs, referers,
// visitors and (client, URI) pairs; everything but the running totals and
// the agent cache is freed by the day roll.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "agg/dirty_table.h"
#include "agg/hash.h"
#include "agg/local_time.h"
#include "agg/snapshot.h"
#include "agg/string_pool.h"
#include "agg/tables.h"
#include "filter/rules.h"
#include "model/access_record.h"
#include "spider/matcher.h"
#include "ua/ua.h"

namespace kestrovan::agg {

struct Config {
  int64_t site_id = 0;               // id of the site in the main database
  double slow_time = 1.0;            // seconds; take_time >= this is slow (<= 0: 1.0)
  std::string session_mode = "day";  // "interval": visits end after session_timeout idle;
                                     // anything else: one session per visitor and day
  int session_timeout = 1800;        // idle seconds that restart an interval session (<= 0: 1800)
  int max_slow_rows = 20000;         // slow rows listed between two flushes (<= 0: 20000)
};

// The per-request decisions of Classify. Views: spider_name points into the
// crawler matcher's table (valid as long as the matcher), device, browser and
// os into static tables (valid for the program's life), ip into the record's
// real_ip or remote_addr (valid while that record is unchanged).
struct Classified {
  bool is_page = false;      // passes the filter rules (counts as a page request)
  bool is_page_uri = false;  // the URI looks like a page document
  bool is_spider = false;    // the user agent names a known crawler
  bool is_fake = false;      // the crawler claim failed verification (never without is_spider)
  int64_t spider_id = 0;     // matched crawler id, 0 when none
  std::string_view spider_name;
  std::string_view device;  // "pc", "mobile" or "other"
  std::string_view browser;
  std::string_view os;
  std::string_view ip;                   // RealIP when set, else RemoteAddr
  int date = 0;                          // local YYYYMMDD of the request time
  int hour = 0, minute = 0, second = 0;  // local clock time
  // Hints from Classify that spare FeedClassified work; a hand-built value
  // leaves them zero. ua_hash is hash64 of the full user agent (0: compute
  // it). uri_entry, ip_entry and entry_gen name the URI's and the client's
  // table entries when they existed at Classify time; FeedClassified checks
  // them before use.
  uint64_t ua_hash = 0;
  const void* uri_entry = nullptr;
  const void* ip_entry = nullptr;
  uint64_t entry_gen = 0;
};

class Aggregator {
 public:
  // Applies the defaults of Config. `rules` and `matcher` are shared and must
  // outlive the aggregator. The new aggregator holds no date (Date() == 0).
  static Aggregator New(Config cfg, const filter::Rules& rules, const spider::Matcher& matcher);

  Aggregator(Aggregator&&) noexcept = default;
  Aggregator& operator=(Aggregator&&) noexcept = default;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // The decisions about one request: local date and time, client address,
  // crawler, page or not, device, browser and OS. Changes no statistics;
  // caches crawler and user-agent results per user agent (bounded).
  Classified Classify(const model::AccessRecord& r);

  // Starts loading the client's and the URI's table slots of a request that
  // will be classified soon. Only a hint: changes nothing, and may be left
  // out. A caller holding several records prefetches the next ones before it
  // classifies the current one, so their cache misses overlap.
  void Prefetch(const model::AccessRecord& r) const;

  // Adds one request, with the Classified that Classify returned for it, to
  // every table. A request of another date than the one held rolls the day
  // first (RollDate), in either direction: whatever was not flushed is lost.
  // The agent never lets that happen: its day slots hand each request to an
  // aggregator that holds the request's date (agent/day_slots.h).
  void FeedClassified(const model::AccessRecord& r, const Classified& c);

  // What changed since the previous flush (or since the day began); see
  // snapshot.h for which values are deltas, absolutes and peaks. Advances the
  // flush marks and empties the per-flush tables (seconds, status, methods,
  // user agents, browsers, OSes, slow rows). Date is 0 when the aggregator was
  // never fed; callers skip such a snapshot.
  Snapshot Flush();

  // Starts `date` in memory: drops every table of the day held (unflushed
  // changes included), zeroes the day totals; the running totals are kept.
  void RollDate(int date);

  // Local YYYYMMDD of the record's time (as Classify computes it).
  int DateOf(const model::AccessRecord& r);
  // Resumes a day whose totals were stored earlier: holds `date` and continues
  // the day totals from `day` (unique sets are not restored). Meant for a
  // fresh aggregator; one holding another date rolls to `date` first.
  void SeedDay(int date, const Totals& day);

  // The date held, 0 when none yet.
  int Date() const { return date_; }
  // The running totals since the aggregator was created.
  Totals RunTotals() const;
  // The totals of the day held.
  Totals DayTotals() const { return day_.Export(); }
  const Config& config() const { return cfg_; }

 private:
  Aggregator(Config cfg, const filter::Rules& rules, const spider::Matcher& matcher);

  // Crawler and classifier results of one user agent.
  struct UAClass {
    const spider::Def* spider = nullptr;
    ua::Class cls;
  };
  struct UAInfo {
    UAClass k;
    uint16_t cls = kNoClass;  // k's number in classes_
    uint64_t hash = 0;        // hash64 of the full user agent
  };
  UAInfo uaInfo(std::string_view ua);
  uint16_t classIndex(const UAClass& k);
  template <class Node>
  Node* hinted(const void* entry, uint64_t gen, std::string_view key) const;
  static uint64_t newGen();

  // One request as FeedClassified hands it to each table: the record, its
  // classification and the values derived from them once.
  struct Fed {
    const model::AccessRecord& r;
    const Classified& c;
    int hour = 0, minute = 0, second = 0;  // clamped to their ranges
    double take = 0;                       // the duration, 0 when not a finite number
    bool spider = false, fake = false, slow = false;
    uint64_t ua_hash = 0;  // hash64 of the full user agent
  };
  // FeedClassified, one table each, in the order it calls them.
  void feedMinute(const Fed& f);
  IPNode& feedIP(const Fed& f);
  URINode& feedURI(const Fed& f, IPDim& ip);
  void feedCounters(const Fed& f);
  RefNode& feedReferer(const Fed& f);
  void feedSpider(const Fed& f);
  void feedMissing(const Fed& f);
  void feedVisit(const Fed& f, IPNode& ip, const URINode& uri, const RefNode& referer);
  // Flush, one table each, in the order it calls them.
  void flushMinutes(Snapshot& s);
  void flushURIs(Snapshot& s);
  void flushIPs(Snapshot& s);
  void flushReferers(Snapshot& s);
  void flushCounters(Snapshot& s);
  void flushSpiders(Snapshot& s);
  void flushSessions(Snapshot& s);
  void flushMissing(Snapshot& s);

  void closeOpenMinute();
  MinuteBucket& bucket(int hour, int minute, int date);
  void commitSecond();
  Session& feedSession(const model::AccessRecord& r, int date, const Classified& c, IPNode& ip,
                       uint64_t ua_hash, const URINode& uri, const RefNode& referer);
  SessionNode& sessionOf(IPNode& ip, uint64_t ua_hash, bool& created);
  static void addTotals(TotalsAcc& t, const model::AccessRecord& r, const Classified& c, bool slow);

  using MissingNode = std::pair<const std::string, MissingPath>;
  template <class V>
  using StrTable = DirtyTable<std::string, V, StrHash, StrEq>;
  template <class V>
  using StrFlatMap = absl::flat_hash_map<std::string, V, StrHash, StrEq>;

  Config cfg_;
  const filter::Rules* rules_;
  const spider::Matcher* spider_;
  bool interval_mode_ = false;
  bool path_only_rules_ = false;  // the rules' IsPage looks at the path alone
  // Tells this aggregator's day apart from every other aggregator's and day:
  // a new value at construction and at every day roll.
  uint64_t gen_ = 0;

  // Minute buckets by hour*60+minute; the key of the latest minute is
  // cur_minute_ (hour*100+minute). The open minute's unique sets are open_ips_
  // and open_uvs_; entries remember open_tag_ once they are in them.
  std::array<std::unique_ptr<MinuteBucket>, 24 * 60> minutes_;
  std::vector<MinuteBucket*> dirty_minutes_;
  int cur_minute_ = 0;
  HashSet64 open_ips_, open_uvs_;
  uint64_t open_tag_ = 1;

  // The second of the latest request (hour*10000+minute*100+second)
  // accumulates in cur_sec_ and joins its minute bucket's seconds when the
  // second changes.
  int cur_sec_key_ = -1;
  SecCounter cur_sec_;

  StrTable<URIDim> uris_;          // by full URI
  StrTable<IPDim> ips_;            // by client address
  StrTable<RefDim> referers_;      // by cut referer
  StrTable<MissingPath> missing_;  // by cut path, status 404 only
  DirtyTable<SessionID, Session> sessions_;
  absl::flat_hash_map<int64_t, SpiderDim> spiders_;  // by crawler id

  // Emptied at every flush.
  SmallCounter<int> status_;
  SmallCounter<std::string> methods_;
  // Per user agent, by the hash of the full agent; the entry's text is
  // checked, and an agent whose hash another one took is counted in
  // uas_other_ (practically never). Agents longer than the cut may share a
  // key; uas_long_ says whether the flush must merge them.
  absl::flat_hash_map<uint64_t, UACount> uas_;
  std::vector<uint64_t> ua_order_;  // uas_'s keys in the order they came
  StrFlatMap<int64_t> uas_other_;
  bool uas_long_ = false;
  SmallCounter<std::string> browsers_;
  SmallCounter<std::string> oses_;
  std::vector<SlowRow> slow_;

  HashSet64 day_ips_, day_uvs_;
  // What joined the day sets since the previous flush (Snapshot::new_ips,
  // new_uvs), the distinct addresses and visitors of each hour (IPDim and
  // Session remember their hours) and which hours gained some since then.
  std::vector<uint64_t> new_ips_, new_uvs_;
  std::array<int64_t, 24> hour_ips_{}, hour_uvs_{};
  uint32_t hours_changed_ = 0;
  // Each request is added to day_ only. The running totals are
  // run_base_ + day_ - seed_: run_base_ takes over a day's own requests when
  // the day ends, seed_ is what SeedDay put into day_ (stored earlier, so not
  // part of this aggregator's running totals).
  TotalsAcc day_;
  TotalsAcc seed_;
  TotalsAcc run_base_;
  int date_ = 0;

  StringPool pool_;  // day-lived texts shared by entries

  // Per-user-agent results, most recent in ua_new_; when it fills up it
  // becomes ua_old_ (the previous one is dropped), so the cache stays bounded
  // while agents in use keep being found. The distinct results themselves
  // (a few hundred at most: crawler times device, browser and OS) are
  // numbered in classes_, which clients refer to.
  absl::flat_hash_map<std::string, UAInfo, StrHash, StrEq> ua_new_, ua_old_;
  std::vector<UAClass> classes_;
  absl::flat_hash_map<std::array<const void*, 4>, uint16_t> class_ids_;
  LocalClock clock_;
};

}  // namespace kestrovan::agg
