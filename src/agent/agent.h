// Agent: the heart of ingestion. It counts and parses every line a source
// hands it, routes the record to a per-site aggregator (a fixed site, or the
// request's host), optionally collects a detail row per request, and flushes
// each site's changes to the store: every FlushEvery lines, when a line
// arrives FlushInterval after the site's last flush, on the sources' timers
// and at the end.
//
// Midnight: each site holds two aggregators, the current day's and, for a
// grace period (Config::day_grace, 5 minutes by default), the previous
// day's. When the first line of a new day arrives, the current aggregator
// becomes the previous one, with its unique sets (clients, visitors, per-URI
// and per-client uniques) and its unflushed changes, and a new one takes the
// new day. Lines of the old day that arrive late (several nginx workers, a
// server's log buffer, several listen workers, files followed side by side)
// are fed to it, their detail rows go to the old day's detail file, and the
// site's snapshots carry its changes. When the period ends (looked at each
// time the site flushes), or when the slot is needed for another date, or at
// Close, its final snapshot is taken and its detail database closed.
// Over the memory ceiling (Config::memory_limit) it is closed early: at the
// day change, or at the next look at the memory.
// Lateness is a matter of wall time (buffers and queues drain in seconds;
// nginx's own `flush=` of a buffered log is at most what its user sets, and
// minutes is the usual ceiling), so the period is wall time, not a number
// of lines: a quiet site may see few lines in those minutes, a busy one
// millions. Keeping the old day those minutes costs only the memory it
// already held at midnight.
//
// Day totals continue across processes and day changes: a site resumes
// today's stored totals when it is created, and whenever an aggregator
// enters a date neither holds (a line later than the grace period, a day
// older than the previous one, a second log of a day already left) it
// continues that date's stored totals, if any. The day row keeps the larger
// value, so without this a day entered again would restart from zero and the
// requests stored before would drop out of it (its unique sets start afresh:
// unique counts of such a day may come out low).
//
// Ownership: the agent owns its Store, its filter Rules, its crawler Matcher
// and one SiteState per site seen; sites are never removed.
//
// Threads: IngestLine may be called from several threads at once while
// another thread runs Flush. Locks, in the order they may be taken:
//   1. mu_ (the agent lock): the site map and creation order, site creation,
//      every site's pending count, detail buffer and last-flush time;
//   2. SiteState::mu (a site lock): that site's two aggregators;
//   3. SiteState::queue_mu: that site's snapshots waiting to be stored.
// SiteState::write_mu serialises the writers of one site and is never taken
// while holding 1-3. The store's own lock is innermost; store calls are made
// without the agent's locks. Detail rows take their dictionary ids from the
// store's caches, which a write in progress does not block; a text new since
// the store's last write gets a provisional id there, made final (in the
// order the texts came) by the store's next write. Counters are atomics read
// without locks.
//
// Writes that fail are not lost: the snapshot (with its detail rows) stays at
// the head of its site's queue and is written, in order, before that site's
// next snapshot. While one waits, no new snapshot is taken (except when the
// previous day is closed): the newer changes wait in the aggregators, and the next attempt
// comes FlushInterval after the failed one. Threads that find a site due
// while another thread is storing it leave the writing to that thread; only
// a day change and Flush (timers, Close) wait for it, so the queue only grows
// while writes fail. It is bounded (Config::MaxBacklog): when day changes
// during a long outage overflow it, the oldest snapshot is dropped with a
// notice.
//
// Notices (a day's totals resumed, a failed flush, a dropped snapshot) go to
// Config::say; the agent prints nothing itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "agent/notice.h"
#include "agent/parsed_line.h"
#include "agent/sink.h"
#include "agent/source_positions.h"
#include "agg/aggregator.h"
#include "agg/tables.h"
#include "base/error.h"
#include "filter/rules.h"
#include "model/access_record.h"
#include "spider/matcher.h"
#include "store/store.h"

namespace kestrovan::agent {

struct Config {
  std::string site_name;  // site used when not routing by host; empty means "default"
  bool route_by_host = false;  // route each request to the site named by its host
  std::string store_path;     // main database path
  std::string detail_dir;     // directory of the per-day detail databases
  bool detail = false;       // collect and store a detail row per request
  double slow_time = 0;       // seconds; also the detail rows' slow flag (aggregator: <= 0 is 1.0)
  std::string session_mode;   // handed to each aggregator; empty takes its default
  int flush_every = 0;        // lines per site between flushes; <= 0 means 5000
  std::chrono::milliseconds flush_interval{0};  // flush age and timer period; <= 0 means 2 s
  std::string parse_mode;     // "json", "combined", anything else (normally "auto") detects
  int64_t memory_limit = 0;   // soft ceiling on resident memory, bytes; <= 0 means none
  int max_sites = 0;          // most sites one agent holds; <= 0 means 1000
  int max_backlog = 0;        // unstored snapshots kept per site; <= 0 means 100
  // How long the previous day stays open for late lines after the first line
  // of a new day; <= 0 means 5 minutes.
  std::chrono::milliseconds day_grace{0};
  store::StoreOptions store_options;  // how the main database is opened (tests shorten timeouts)
  SayFn say;  // receives the agent's notices (agent/notice.h); empty drops them
};

class Agent final : public ParsedSink {
 public:
  // Applies the defaults, opens the store and, when not routing by host,
  // creates the fixed site (resuming today's stored totals).
  static Result<std::unique_ptr<Agent>> New(Config cfg);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Counts, parses and ingests one line. Never fails.
  void IngestLine(std::string_view line) override;
  // The same for a line of a followed file: a line its site has stored
  // already (read again after a crash) is counted but not ingested again;
  // otherwise its position goes with the site's next snapshot
  // (source_positions.h).
  void IngestLine(std::string_view line, const LinePosition& pos) override;
  int TrackSource(const std::string& path) override;
  void ForgetPositions(int source) override;
  int64_t StoredPosition(int source, uint64_t inode) override;
  Status SavePositions(const std::map<std::string, OffsetInfo>& positions) override;
  // Lines parsed on another thread (pipeline.h), in order: counted once per
  // batch, then each parsed one ingested as IngestLine would.
  void IngestParsed(std::span<const ParsedLine> lines) override;
  // Ingests one parsed record (`pos`: where its line ends in a followed file).
  void Ingest(const model::AccessRecord& r, const LinePosition* pos = nullptr);
  // Flushes every site; every site is attempted, the first error returned.
  Status Flush() override;
  // Flush (closing every site's previous day), then close the detail
  // database and the store (all three run; the first error is returned).
  Status Close() override;
  int64_t LinesCount() const override { return lines_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds FlushInterval() const override { return cfg_.flush_interval; }

  // Installs the verifier of crawler claims (shared by every site; null
  // removes it). Without one no request is counted as a fake crawler.
  void SetSpiderVerifier(std::shared_ptr<spider::Verifier> v) { sp_->SetVerifier(std::move(v)); }

  // "lines", "parsed", "failed", "bytes", "filtered", "spiders", "dropped",
  // "rss" (resident memory of the process, bytes) and "sites".
  std::map<std::string, int64_t> Stats() const;
  int Sites() const;

  // Runs `fn` with the dates whose detail files this agent is writing: each
  // site's current and previous day, the days of detail rows collected or waiting to be
  // stored, and the day of the detail database the store holds open. It runs
  // under the store's lock while no site is between taking a batch off its
  // queue and storing it, so none of those files is opened or written until
  // `fn` returns. `fn` must not call the agent or the store; every flush
  // waits for it.
  void WithDetailDaysInUse(const std::function<void(const std::set<int>& days)>& fn);
  const Config& config() const { return cfg_; }
  store::Store& Store() { return *st_; }

 private:
  using Clock = std::chrono::steady_clock;

  // A flushed snapshot (with the previous day's, when it had changes) and the
  // detail rows taken with it, waiting to be stored.
  struct PendingWrite {
    agg::Snapshot prev_snap;  // the previous day's; Date 0 when none
    agg::Snapshot snap;
    bool snap_done = false;  // both snapshots are stored; only the rows remain
    int day = 0;             // date of the detail rows' file
    std::vector<store::DetailRow> rows;
    bool close_detail = false;  // close the detail database afterwards (previous day closed)
    std::vector<store::FilePosition> positions;  // stored with the snapshots, in one transaction
  };

  struct SiteState {
    SiteState(std::string n, int64_t id, agg::Aggregator a)
        : name(std::move(n)), site_id(id), ag(std::move(a)) {}
    const std::string name;
    const int64_t site_id;

    // Guards ag, ag_fed, prev, prev_until, fed_since_snapshot, prev_fed,
    // run_base, layout, day_totals and fed.
    std::mutex mu;
    agg::Aggregator ag;   // the current day
    bool ag_fed = false;  // ag has been fed (not only seeded) since it was made
    std::optional<agg::Aggregator> prev;  // the previous day, open for late lines
    Clock::time_point prev_until;         // end of prev's grace period
    int64_t fed_since_snapshot = 0;       // lines fed to ag since its last snapshot
    int64_t prev_fed = 0;                 // lines fed to prev since its last snapshot
    // Running totals of the aggregators this site has closed; a snapshot
    // carries them plus both open aggregators' own.
    agg::TotalsAcc run_base;
    // Changes whenever an aggregator is made, moved, seeded or closed: a
    // thread that let go of mu to load a day's totals sees whether the
    // slots it looked at are as they were.
    uint64_t layout = 0;
    // Followed files: source -> position past the last line fed to ag.
    std::map<int, OffsetInfo> fed;
    // The day totals of the latest snapshot taken of each date.
    std::map<int, agg::Totals> day_totals;

    // Guarded by the agent lock.
    int pending = 0;
    std::vector<store::DetailRow> detail_buf;
    Clock::time_point last_flush;

    std::mutex queue_mu;              // guards queue
    std::deque<PendingWrite> queue;   // oldest first
    std::mutex write_mu;              // held by the one thread storing this site's queue
  };

  explicit Agent(Config cfg);

  Result<SiteState*> site(std::string_view name);  // agent lock held
  std::string_view hostOf(const model::AccessRecord& r) const;
  // Stores the site's waiting snapshots and, once none waits (or when the
  // previous day is to be closed, `close_prev`), a new one. `wait`: block
  // for another thread that is storing this site; otherwise leave the work
  // to that thread.
  Status flushSite(SiteState& s, bool close_prev, bool wait);
  bool hasBacklog(SiteState& s);
  // Snapshots both aggregators; closes the previous day when `close_prev` or
  // its grace period is over.
  void takeSnapshot(SiteState& s, bool close_prev);
  // The aggregator that takes a record of `date` (site lock held, may be let
  // go and taken again): the current or the previous day's, after moving,
  // making, closing or seeding aggregators as the date needs.
  agg::Aggregator* aggregatorFor(SiteState& s, int date, std::unique_lock<std::mutex>& lock);
  agg::Aggregator newAggregator(int64_t site_id) const;
  Status flushAll(bool close_prev);
  Status drainQueue(SiteState& s, bool wait);
  // Drops the oldest snapshots (with a notice) while the queue is over
  // Config::MaxBacklog; queue_mu held.
  void trimBacklog(SiteState& s) const;
  int dateOf(SiteState& s) const;  // site lock held
  std::string_view defaultSiteName() const;
  void checkMemory();
  void ingestLine(std::string_view line, const LinePosition* pos);

  Config cfg_;
  std::unique_ptr<store::Store> st_;
  filter::Rules rules_;
  std::unique_ptr<spider::Matcher> sp_;

  mutable std::mutex mu_;  // the agent lock: sites_ and each site's pending/detailBuf/lastFlush
  absl::flat_hash_map<std::string, std::unique_ptr<SiteState>> sites_;
  std::vector<SiteState*> site_order_;  // sites_ in the order they were made
  SiteState* fixed_ = nullptr;  // the one site when not routing by host (set in New)
  SourcePositions positions_;   // followed files (tail)

  std::atomic<int64_t> lines_{0}, parsed_{0}, failed_{0}, filtered_{0}, spiders_{0}, bytes_{0},
      skipped_{0}, dropped_{0};
  std::atomic<int64_t> next_mem_check_{0};  // line count at which memory is looked at next
};

// Parses one line into `rec` (reused by the caller): trims it; "json" and
// "combined" modes use that parser; any other mode takes a line starting with
// '{' as JSON, then a JSON object after a syslog prefix (Source becomes
// "socket:<tag>"), else the text format. A blank line fails with the
// empty-line error (Error::Kind::kEmptyLine). On any failure `rec` is left
// cleared.
Status parseLine(std::string_view text, std::string_view mode, model::AccessRecord& rec);
// The syslog tag of a prefix such as "<190>Dec 15 10:00:00 web1 nginx:" ("nginx").
std::string_view syslogTag(std::string_view prefix);
// Bytes of memory the process holds from the system (resident set size).
int64_t residentBytes();

}  // namespace kestrovan::agent
