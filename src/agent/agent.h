// Agent: the heart of ingestion. It counts and parses every line a source
// hands it (parse/detect.h), routes the record to its site (a fixed site, or
// the request's host: sites.h), feeds it to the site's day slots
// (day_slots.h), optionally collects a detail row per request, and hands
// each site's cuts to the writer thread that stores them (writer.h).
//
// Threads and what they touch
//   - Ingest threads (replay or its pipeline's aggregating thread, tail
//     followers, listen workers) call IngestLine, IngestParsed or Ingest.
//     They work on their site under its lock (site.h) and cut it when it is
//     due (every FlushEvery lines, or the first line FlushInterval after the
//     last attempt). They never write figures: they queue the cut at the
//     writer and ask it to store it. Their store calls: the dictionary
//     caches (CachedDetailIDs, under the site lock), and with no lock held
//     SiteID and LoadDayTotals for a new site or date, DropCaches over the
//     memory ceiling.
//   - The writer thread (started by New, stopped by Close or the destructor)
//     alone writes the store and the detail store.
//   - Flush (the sources' timers, the end of a run), Close, a day change that
//     must close the previous day and the memory ceiling cut a site and wait
//     until the writer has stored that site's queue; they return the write's
//     own status.
//   - WithDetailDaysInUse (the retention sweep) holds the writer between two
//     batches while its callback runs.
//
// Locks, in the order they may be taken: the writer's batch lock, the site
// table's lock (sites.h), a site lock, the writer's lock (writer.h), the
// store's locks (store.h). Counters are atomics.
//
// Ownership: the agent owns its Store, its DetailStore, the writer, its
// filter Rules, its crawler Matcher and the site table; sites are never
// removed.
//
// Back-pressure: a site whose earlier cut waits in its queue takes no new
// one; its newer changes wait in its aggregators (memory the day's tables
// hold anyway) until the writer has caught up. With Config::wait_for_writer
// a due site waits instead for the writer to finish the site's previous
// cut: cuts are then made at the same lines however fast the writer is, and
// so is what gets stored.
//
// Failures: a write that fails is not lost (writer.h). While a cut waits, no
// new one is taken (except when the previous day is closed, which tries the
// waiting ones first and takes its cut even when they fail); the next
// attempt comes with the site's next due line, FlushInterval after the
// failed one, or a Flush.
//
// Detail rows take dictionary ids from the store's caches; a text new since
// the last write gets a provisional id that the writer makes final (store.h).
//
// Notices go to Config::say; the agent prints nothing itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "agent/memory.h"
#include "agent/notice.h"
#include "agent/parsed_line.h"
#include "agent/sink.h"
#include "agent/sites.h"
#include "agent/source_positions.h"
#include "agent/writer.h"
#include "base/error.h"
#include "filter/rules.h"
#include "model/access_record.h"
#include "parse/detect.h"
#include "spider/matcher.h"
#include "store/detail_store.h"
#include "store/store.h"

namespace kestrovan::agent {

// Makes the store the detail rows go to, over the agent's main store (which
// outlives it).
using DetailStoreFactory =
    std::function<Result<std::unique_ptr<store::DetailStore>>(store::Store& main)>;

struct Config {
  std::string site_name;       // site used when not routing by host; empty means "default"
  bool route_by_host = false;  // route each request to the site named by its host
  std::string store_path;      // main database path
  std::string detail_dir;      // directory of the per-day detail databases
  bool detail = false;         // collect and store a detail row per request
  // Where detail rows go; empty: the per-day SQLite files in detail_dir.
  DetailStoreFactory detail_store;
  double slow_time = 0;      // seconds; also the detail rows' slow flag (aggregator: <= 0 is 1.0)
  std::string session_mode;  // handed to each aggregator; empty takes its default
  int flush_every = 0;       // lines per site between flushes; <= 0 means 5000
  std::chrono::milliseconds flush_interval{0};  // flush age and timer period; <= 0 means 2 s
  std::string parse_mode;    // "json", "combined", anything else (normally "auto") detects
  int64_t memory_limit = 0;  // soft ceiling on resident memory, bytes; <= 0 means none
  int max_sites = 0;         // most sites one agent holds; <= 0 means 1000
  int max_backlog = 0;       // unstored snapshots kept per site; <= 0 means 100
  // How long the previous day stays open for late lines after the first line
  // of a new day; <= 0 means 5 minutes (day_slots.h).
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
  // the detail store and the store (all run; the first error is returned).
  Status Close() override;
  int64_t LinesCount() const override { return lines_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds FlushInterval() const override { return cfg_.flush_interval; }

  // Waits until the writer has handled every snapshot queued so far (stored
  // it, or failed and kept it); takes no snapshot itself.
  void WaitForWriter() { writer_->WaitForAll(); }

  // Installs the verifier of crawler claims (shared by every site; null
  // removes it). Without one no request is counted as a fake crawler.
  void SetSpiderVerifier(std::shared_ptr<spider::Verifier> v) { sp_->SetVerifier(std::move(v)); }

  // "lines", "parsed", "failed", "bytes", "filtered", "spiders", "dropped",
  // "rss" (resident memory of the process, bytes) and "sites".
  std::map<std::string, int64_t> Stats() const;
  int Sites() const { return sites_->Count(); }

  // Runs `fn` with the dates whose detail files this agent is writing: each
  // site's current and previous day, the days of detail rows collected or
  // waiting to be stored, and the day of the detail database the store holds
  // open. The writer is held between two batches and the store's lock is
  // held while `fn` runs, so none of those files is opened or written until
  // it returns. `fn` must not call the agent or the store.
  void WithDetailDaysInUse(const std::function<void(const std::set<int>& days)>& fn);
  const Config& config() const { return cfg_; }

 private:
  explicit Agent(Config cfg);

  // Stores the site's waiting cuts and, once none waits (or when the
  // previous day is to be closed, `close_prev`), a new one; waits for the
  // writer. Call with no lock held.
  Status flushSite(Site& s, bool close_prev);
  // A due ingest thread's turn (no lock held): a cut for the writer, or a
  // retry of a failed one, or nothing while the writer is busy.
  void siteDue(Site& s);
  // Cuts the site's day slots and queues the batch; closes the previous
  // day when `close_prev` or its grace is over. The Locked form with the
  // site lock held.
  void cut(Site& s, bool close_prev);
  void cutLocked(Site& s, bool close_prev);
  // The aggregator that takes a record of `date` (site lock held by `lock`,
  // which may be let go and taken again): the day slots' answer after every
  // step they ask for.
  agg::Aggregator* aggregatorFor(Site& s, int date, std::unique_lock<std::mutex>& lock);
  Status flushAll(bool close_prev);
  std::string_view defaultSiteName() const;
  void checkMemory();
  void ingestLine(std::string_view line, const LinePosition* pos);
  // Marks the provisional ids of the rows not cut yet (the writer's HoldFn).
  void holdBufferedRows(store::Store::ProvisionalMark& mark);

  Config cfg_;
  parse::LineFormat format_ = parse::LineFormat::kAuto;  // cfg_.parse_mode
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<store::DetailStore> detail_;  // null without detail rows
  filter::Rules rules_;
  std::unique_ptr<spider::Matcher> sp_;
  std::unique_ptr<SiteTable> sites_;
  // Destroyed first (its thread stopped) as it uses the store, the detail
  // store and, through holdBufferedRows, the sites.
  std::unique_ptr<Writer> writer_;
  Site* fixed_ = nullptr;      // the one site when not routing by host (set in New)
  SourcePositions positions_;  // followed files (tail); locks of its own

  std::atomic<int64_t> lines_{0}, parsed_{0}, failed_{0}, filtered_{0}, spiders_{0}, bytes_{0},
      skipped_{0}, dropped_{0};
  MemoryCeiling memory_;  // when to look at memory (cfg_.memory_limit)
};

}  // namespace kestrovan::agent
