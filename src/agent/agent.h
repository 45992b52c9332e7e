// Agent: the heart of ingestion. It counts and parses every line a source
// hands it, routes the record to a per-site aggregator (a fixed site, or the
// request's host), optionally collects a detail row per request, and hands
// each site's changes, as snapshots, to one writer thread that stores them.
//
// Threads and what they touch
//   - Ingest threads (replay or its pipeline's aggregating thread, tail
//     followers, listen workers) call IngestLine, IngestParsed or Ingest.
//     They work on their site under that site's lock and take a snapshot
//     when the site is due (every FlushEvery lines, or the first line
//     FlushInterval after the last attempt). They never write figures: they
//     queue the snapshot and wake the writer. Their store calls: the
//     dictionary caches (CachedDetailIDs, under the site lock), and with no
//     lock held SiteID and LoadDayTotals for a new site or date, DropCaches
//     over the memory ceiling.
//   - The writer thread (started by New, stopped by Close or the destructor;
//     it blocks the process's signals) stores the sites' queues in the order
//     they were asked for. It alone writes: Store::Write, ResolveDetail,
//     WriteDetailFor, CloseDetail, CheckpointIfDue. After Close it is gone
//     and the store is closed.
//   - Flush (the sources' timers, the end of a run), Close, a day change that
//     must close the previous day and the memory ceiling take a snapshot and
//     wait until the writer has stored that site's queue; they return the
//     write's own status.
//   - WithDetailDaysInUse (the retention sweep) holds the writer between two
//     batches while its callback runs.
//
// Locks, in the order they may be taken:
//   1. batch_mu_: held by the writer from taking a batch off a queue until it
//      is stored or put back; WithDetailDaysInUse holds it to keep detail
//      files shut.
//   2. mu_ (shared_mutex): sites_, site_order_.
//   3. SiteState::mu (a site lock): everything of one site marked so below.
//   4. SiteState::queue_mu: that site's queue.
//   5. writer_mu_: the writer's work list and each site's hand-off fields.
// The store's locks are innermost (store.h). Counters are atomics.
//
// Ownership: the agent owns its Store (written by the writer thread only),
// its filter Rules, its crawler Matcher and one SiteState per site seen;
// sites are never removed.
//
// Back-pressure: a site whose earlier snapshot waits in its queue takes no
// new one; its newer changes wait in its aggregators (memory the day's
// tables hold anyway) until the writer has caught up. With
// Config::wait_for_writer a due site waits instead for the writer to finish
// the site's previous snapshot: snapshots are then cut at the same lines
// however fast the writer is, and so is what gets stored.
//
// Failures: a write that fails is not lost: the snapshot (with its detail
// rows) stays at the head of its site's queue and is written, in order,
// before that site's next snapshot. While one waits, no new snapshot is
// taken (except when the previous day is closed, which tries the waiting
// ones first and takes its snapshot even when they fail); the next attempt comes
// with the site's next due line, FlushInterval after the failed one, or a
// Flush. A failure nobody waits for is said (Config::say). The queue is
// bounded (Config::MaxBacklog): when day changes during a long outage
// overflow it, the oldest snapshot is dropped with a notice.
//
// Midnight: each site holds two aggregators, the current day's and, for a
// while, the previous day's. When the first line of a new day arrives, the
// current aggregator becomes the previous one, with its unique sets and
// unflushed changes, and a new one takes the new day. Late lines of the old
// day (several nginx workers, log buffers, files followed side by side) are
// fed to it, their detail rows go to the old day's detail file. It is closed
// (final snapshot stored, detail database closed) at the first snapshot
// after its grace period (Config::day_grace of wall time, or
// Config::day_grace_lines lines fed to the new day, whichever comes first:
// a replay reads a day's worth of lines in seconds), when its slot is
// needed for another date, over the memory ceiling (Config::memory_limit),
// or at Close.
//
// Day totals continue across processes and day changes: a site resumes
// today's stored totals when it is created, and an aggregator that enters a
// date neither slot holds (a line later than the grace period, an older
// day, a second log of a day already left) continues that date's totals:
// the latest snapshot's, else the stored ones. Its unique sets start afresh,
// so unique counts of such a day may come out low.
//
// Detail rows take dictionary ids from the store's caches; a text new since
// the last write gets a provisional id that the writer makes final (store.h).
//
// Notices go to Config::say; the agent prints nothing itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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
  std::string site_name;       // site used when not routing by host; empty means "default"
  bool route_by_host = false;  // route each request to the site named by its host
  std::string store_path;      // main database path
  std::string detail_dir;      // directory of the per-day detail databases
  bool detail = false;         // collect and store a detail row per request
  double slow_time = 0;        // seconds; also the detail rows' slow flag (aggregator: <= 0 is 1.0)
  std::string session_mode;    // handed to each aggregator; empty takes its default
  int flush_every = 0;         // lines per site between flushes; <= 0 means 5000
  std::chrono::milliseconds flush_interval{0};  // flush age and timer period; <= 0 means 2 s
  std::string parse_mode;    // "json", "combined", anything else (normally "auto") detects
  int64_t memory_limit = 0;  // soft ceiling on resident memory, bytes; <= 0 means none
  int max_sites = 0;         // most sites one agent holds; <= 0 means 1000
  int max_backlog = 0;       // unstored snapshots kept per site; <= 0 means 100
  // How long the previous day stays open for late lines after the first line
  // of a new day; <= 0 means 5 minutes.
  std::chrono::milliseconds day_grace{0};
  // It is closed sooner when this many lines have been fed to the new day;
  // <= 0 means 100,000.
  int64_t day_grace_lines = 0;
  // A due site waits for the writer to finish its previous snapshot rather
  // than leave its changes for a later one (see the top of this file): for
  // sources that lose nothing by waiting and whose results must not depend
  // on the machine's speed (replay).
  bool wait_for_writer = false;
  store::StoreOptions store_options;  // how the main database is opened (tests shorten timeouts)
  SayFn say;  // receives the agent's notices (agent/notice.h); empty drops them
};

class Agent final : public ParsedSink {
 public:
  // Applies the defaults, opens the store, starts the writer and, when not
  // routing by host, creates the fixed site (resuming today's stored totals).
  static Result<std::unique_ptr<Agent>> New(Config cfg);
  // Stops the writer after it has stored what was queued; what was not
  // snapshotted yet is lost (Close stores it).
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
  // Snapshots every site and waits until the writer has stored them; every
  // site is attempted, the first error returned.
  Status Flush() override;
  // Flush (closing every site's previous day), stop the writer, then close
  // the detail database and the store (all run; the first error is returned).
  Status Close() override;
  int64_t LinesCount() const override { return lines_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds FlushInterval() const override { return cfg_.flush_interval; }

  // Waits until the writer has handled every snapshot queued so far (stored
  // it, or failed and kept it); takes no snapshot itself.
  void WaitForWriter();

  // Installs the verifier of crawler claims (shared by every site; null
  // removes it). Without one no request is counted as a fake crawler.
  void SetSpiderVerifier(std::shared_ptr<spider::Verifier> v) { sp_->SetVerifier(std::move(v)); }

  // "lines", "parsed", "failed", "bytes", "filtered", "spiders", "dropped",
  // "rss" (resident memory of the process, bytes) and "sites".
  std::map<std::string, int64_t> Stats() const;
  int Sites() const;

  // Runs `fn` with the dates whose detail files this agent is writing: each
  // site's current and previous day, the days of detail rows collected or
  // waiting to be stored, and the day of the detail database the store holds
  // open. The writer is held between two batches and the store's lock is
  // held while `fn` runs, so none of those files is opened or written until
  // it returns. `fn` must not call the agent or the store.
  void WithDetailDaysInUse(const std::function<void(const std::set<int>& days)>& fn);
  const Config& config() const { return cfg_; }

 private:
  using Clock = std::chrono::steady_clock;

  // A snapshot (with the previous day's, when it had changes) and the detail
  // rows taken with it, waiting to be stored.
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

    // The site lock: guards every field down to queue_mu.
    std::mutex mu;
    agg::Aggregator ag;                   // the current day
    bool ag_fed = false;                  // ag has been fed (not only seeded) since it was made
    std::optional<agg::Aggregator> prev;  // the previous day, open for late lines
    Clock::time_point prev_until;         // end of prev's grace period (wall time)
    int64_t new_day_fed = 0;              // lines fed to ag since prev was opened
    // prev was closed for the lines of the new day, before its grace ended.
    bool prev_closed_early = false;
    int64_t fed_since_snapshot = 0;  // lines fed to ag since its last snapshot
    int64_t prev_fed = 0;            // lines fed to prev since its last snapshot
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
    int pending = 0;                           // lines since the last snapshot or attempt
    Clock::time_point last_flush;              // the last snapshot or attempt
    std::vector<store::DetailRow> detail_buf;  // rows of lines not snapshotted yet

    std::mutex queue_mu;             // guards queue
    std::deque<PendingWrite> queue;  // oldest first; the writer's batch is off it

    // Hand-off to the writer, guarded by writer_mu_: the site is on the
    // writer's list (`listed`); each request has a number (`asked`), and
    // `stored` is the last one a finished pass over the queue answered, with
    // that pass's status; `waiting` threads wait for an answer.
    bool listed = false;
    uint64_t asked = 0, stored = 0;
    Status result;
    int waiting = 0;
    // Listed or being stored; read without the lock by a due ingest thread.
    std::atomic<bool> busy{false};
  };

  explicit Agent(Config cfg);

  // The site of a name, made (and registered in the store) on first sight;
  // call with no lock held.
  Result<SiteState*> site(std::string_view name);
  std::string_view hostOf(const model::AccessRecord& r) const;
  // Stores the site's waiting snapshots and, once none waits (or when the
  // previous day is to be closed, `close_prev`), a new one; waits for the
  // writer. Call with no lock held.
  Status flushSite(SiteState& s, bool close_prev);
  // A due ingest thread's turn (no lock held): a snapshot for the writer,
  // or a retry of a failed one, or nothing while the writer is busy.
  void siteDue(SiteState& s);
  bool hasBacklog(SiteState& s);
  // Snapshots both aggregators and queues the result; closes the previous
  // day when `close_prev` or its grace is over. The Locked form with the
  // site lock held.
  void takeSnapshot(SiteState& s, bool close_prev);
  void takeSnapshotLocked(SiteState& s, bool close_prev);
  // The aggregator that takes a record of `date` (site lock held, may be let
  // go and taken again): the current or the previous day's, after moving,
  // making, closing or seeding aggregators as the date needs.
  agg::Aggregator* aggregatorFor(SiteState& s, int date, std::unique_lock<std::mutex>& lock);
  agg::Aggregator newAggregator(int64_t site_id) const;
  Status flushAll(bool close_prev);

  // The writer. ask() puts a site on its list; storeQueue() also waits
  // for the answer (once the writer has stopped, it stores the queue on the
  // calling thread, which then owns the store).
  void ask(SiteState& s);
  uint64_t askLocked(SiteState& s);  // writer_mu_ held
  Status storeQueue(SiteState& s);
  void writerLoop();
  void stopWriter();
  // Stores the site's queue, batch by batch, until it is empty or a write
  // fails (the batch then goes back to the head).
  Status drainQueue(SiteState& s);
  // Drops the oldest snapshots (with a notice) while the queue is over
  // Config::MaxBacklog; queue_mu held.
  void trimBacklog(SiteState& s) const;
  // Lets the store forget the final ids of provisional ids no row holds any
  // more (writer thread, between batches).
  void forgetResolvedIDs();
  int dateOf(SiteState& s) const;  // site lock held
  std::string_view defaultSiteName() const;
  void checkMemory();
  void ingestLine(std::string_view line, const LinePosition* pos);

  Config cfg_;
  std::unique_ptr<store::Store> st_;
  filter::Rules rules_;
  std::unique_ptr<spider::Matcher> sp_;

  std::mutex batch_mu_;           // see the lock order at the top
  mutable std::shared_mutex mu_;  // the agent lock: sites_, site_order_
  absl::flat_hash_map<std::string, std::unique_ptr<SiteState>> sites_;
  std::vector<SiteState*> site_order_;  // sites_ in the order they were made
  SiteState* fixed_ = nullptr;          // the one site when not routing by host (set in New)
  SourcePositions positions_;           // followed files (tail); locks of its own

  std::mutex writer_mu_;  // guards todo_, writer_stop_ and the sites' hand-off fields
  std::condition_variable writer_wake_;  // the writer waits on it for work
  std::condition_variable writer_done_;  // threads wait on it for answers
  std::deque<SiteState*> todo_;          // sites to store, in the order asked
  bool writer_active_ = false;           // a pass over a site's queue is running
  bool writer_stop_ = false;             // set by Close and the destructor
  std::thread writer_;
  size_t kept_ids_after_forget_ = 0;  // writer thread only (forgetResolvedIDs)

  std::atomic<int64_t> lines_{0}, parsed_{0}, failed_{0}, filtered_{0}, spiders_{0}, bytes_{0},
      skipped_{0}, dropped_{0};
  std::atomic<int64_t> next_mem_check_{0};  // line count at which memory is looked at next
};

// Parses one line into `rec` (reused by the caller): trims it; a syslog
// header (parse/syslog.h) is taken off first and the line behind it parsed
// alone, Source becoming "socket" or "socket:<tag>". "json" and "combined"
// modes use that parser; any other mode takes a line starting with '{' as
// JSON, then a JSON object after some other prefix (Source "socket:<last
// word before the colon>"), else the text format. A blank line (or a syslog
// message with nothing behind its header) fails with the empty-line error
// (Error::Kind::kEmptyLine). On any failure `rec` is left cleared.
Status parseLine(std::string_view text, std::string_view mode, model::AccessRecord& rec);
// The syslog tag of a prefix such as "<190>Dec 15 10:00:00 web1 nginx:" ("nginx").
std::string_view syslogTag(std::string_view prefix);
// Bytes of memory the process holds from the system (resident set size).
int64_t residentBytes();

}  // namespace kestrovan::agent
