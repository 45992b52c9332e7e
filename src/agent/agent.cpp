#include "agent/agent.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "base/calendar.h"
#include "base/text.h"
#include "parse/combined.h"
#include "parse/jsonlog.h"
#include "parse/syslog.h"
#include "spider/long_tail.h"

namespace kestrovan::agent {
namespace {

constexpr int kDefaultFlushEvery = 5000;
constexpr std::chrono::milliseconds kDefaultFlushInterval{2000};
constexpr int kDefaultMaxSites = 1000;
constexpr int kDefaultMaxBacklog = 100;
constexpr std::chrono::milliseconds kDefaultDayGrace = std::chrono::minutes(5);
constexpr int64_t kDefaultDayGraceLines = 100000;
// The store forgets final ids of provisional ids only once this many are
// kept: looking for the oldest one rows still hold takes every site's lock.
constexpr size_t kForgetIDsAfter = 1 << 15;
// Memory is looked at once per this many lines: reading it is a file read.
constexpr int64_t kMemCheckLines = 1 << 14;
// Records of a parsed batch whose table slots are prefetched together.
constexpr size_t kPrefetchGroup = 8;

enum class Mode { kAuto, kJSON, kCombined };

Mode modeOf(std::string_view m) {
  if (m == "json") return Mode::kJSON;
  if (m == "combined") return Mode::kCombined;
  return Mode::kAuto;
}

}  // namespace

std::string_view syslogTag(std::string_view prefix) {
  prefix = text::TrimSpace(prefix);
  const size_t colon = prefix.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view head = text::TrimSpace(prefix.substr(0, colon));
  // The last white-space separated word before the colon.
  size_t start = head.size();
  while (start > 0 &&
         !(head[start - 1] == ' ' || (head[start - 1] >= '\t' && head[start - 1] <= '\r')))
    --start;
  return head.substr(start);
}

int64_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(f >> size >> resident)) return 0;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

Agent::Agent(Config cfg) : cfg_(std::move(cfg)) {}

Agent::~Agent() { stopWriter(); }

Result<std::unique_ptr<Agent>> Agent::New(Config cfg) {
  if (cfg.flush_every <= 0) cfg.flush_every = kDefaultFlushEvery;
  if (cfg.flush_interval <= std::chrono::milliseconds::zero())
    cfg.flush_interval = kDefaultFlushInterval;
  if (cfg.parse_mode.empty()) cfg.parse_mode = "auto";
  if (cfg.max_sites <= 0) cfg.max_sites = kDefaultMaxSites;
  if (cfg.max_backlog <= 0) cfg.max_backlog = kDefaultMaxBacklog;
  if (cfg.day_grace <= std::chrono::milliseconds::zero()) cfg.day_grace = kDefaultDayGrace;
  if (cfg.day_grace_lines <= 0) cfg.day_grace_lines = kDefaultDayGraceLines;
  if (cfg.memory_limit > 0) {
    // Give freed memory back to the system early and keep the number of
    // malloc arenas (one per busy thread by default) small.
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 2);
  }

  auto st = store::Store::Open(cfg.store_path, cfg.store_options);
  if (!st) return Fail(st.error());

  std::unique_ptr<Agent> a(new Agent(std::move(cfg)));
  a->st_ = std::move(*st);
  a->rules_ = filter::Rules::New();
  a->sp_ = std::make_unique<spider::Matcher>(spider::BuiltinDefs(), &spider::LongTail::Builtin());
  a->next_mem_check_ = kMemCheckLines;

  if (!a->cfg_.route_by_host) {
    auto s = a->site(a->defaultSiteName());
    if (!s) {
      (void)a->st_->Close();
      return Fail(s.error());
    }
    a->fixed_ = *s;
  }
  {
    // The writer starts before the commands set up their signal watcher. It
    // is born with the outside world's signals blocked: a thread that blocks
    // them itself leaves a moment, before it first runs, in which a SIGTERM
    // would reach it and its default action end the process.
    sigset_t outside, old;
    sigfillset(&outside);
    for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&outside, sync);
    pthread_sigmask(SIG_BLOCK, &outside, &old);
    a->writer_ = std::thread([w = a.get()] { w->writerLoop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return a;
}

std::string_view Agent::defaultSiteName() const {
  return cfg_.site_name.empty() ? std::string_view("default") : std::string_view(cfg_.site_name);
}

agg::Aggregator Agent::newAggregator(int64_t site_id) const {
  agg::Config ac;
  ac.site_id = site_id;
  ac.slow_time = cfg_.slow_time;
  ac.session_mode = cfg_.session_mode;
  return agg::Aggregator::New(ac, rules_, *sp_);
}

Result<Agent::SiteState*> Agent::site(std::string_view name) {
  const absl::string_view key(name.data(), name.size());
  {
    std::shared_lock lock(mu_);
    if (auto it = sites_.find(key); it != sites_.end()) return it->second.get();
    if (static_cast<int>(sites_.size()) >= cfg_.max_sites)
      return Fail(fmt::format("站点数超过上限 {}", cfg_.max_sites));
  }
  // A new site: made without the agent lock, which ingest threads of other
  // sites need meanwhile; another thread may make the same site meanwhile,
  // and the first one in the map is kept.
  auto id = st_->SiteID(name);
  if (!id) return Fail(id.error());
  auto s = std::make_unique<SiteState>(std::string(name), *id, newAggregator(*id));
  s->last_flush = Clock::now();

  // Resume today's stored totals, so the day row keeps growing across restarts.
  std::string resumed;
  const int today = cal::Today();
  if (today > 0) {
    auto day = st_->LoadDayTotals(today, *id);
    if (day && day->totals) {
      s->ag.SeedDay(today, *day->totals);
      resumed = fmt::format("已接上当天累计（{} date={} 请求={} 独立IP={}）", name, today,
                            day->totals->request, day->unique_ips);
    }
  }
  SiteState* raw = s.get();
  {
    std::unique_lock lock(mu_);
    if (auto it = sites_.find(key); it != sites_.end()) return it->second.get();
    if (static_cast<int>(sites_.size()) >= cfg_.max_sites)
      return Fail(fmt::format("站点数超过上限 {}", cfg_.max_sites));
    sites_.emplace(std::string(name), std::move(s));
    site_order_.push_back(raw);
  }
  if (!resumed.empty()) Say(cfg_.say, resumed);
  return raw;
}

void Agent::IngestLine(std::string_view line) { ingestLine(line, nullptr); }

void Agent::IngestLine(std::string_view line, const LinePosition& pos) { ingestLine(line, &pos); }

void Agent::ingestLine(std::string_view line, const LinePosition* pos) {
  const int64_t n = lines_.fetch_add(1, std::memory_order_relaxed) + 1;
  bytes_.fetch_add(static_cast<int64_t>(line.size()), std::memory_order_relaxed);
  // One record per thread, reused line after line: its strings keep their
  // capacity, so parsing allocates nothing in the steady state.
  thread_local model::AccessRecord rec;
  if (Status st = parseLine(line, cfg_.parse_mode, rec)) {
    parsed_.fetch_add(1, std::memory_order_relaxed);
    Ingest(rec, pos);
  } else if (st.error().kind == Error::Kind::kEmptyLine) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
  } else {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  if (cfg_.memory_limit > 0 && n >= next_mem_check_.load(std::memory_order_relaxed)) {
    next_mem_check_.store(n + kMemCheckLines, std::memory_order_relaxed);
    checkMemory();
  }
}

void Agent::IngestParsed(std::span<const ParsedLine> lines) {
  int64_t bytes = 0, parsed = 0, empty = 0;
  for (const ParsedLine& l : lines) {
    bytes += l.bytes;
    parsed += l.outcome == ParsedLine::Outcome::kParsed;
    empty += l.outcome == ParsedLine::Outcome::kEmpty;
  }
  const auto count = static_cast<int64_t>(lines.size());
  const int64_t before = lines_.fetch_add(count, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  parsed_.fetch_add(parsed, std::memory_order_relaxed);
  skipped_.fetch_add(empty, std::memory_order_relaxed);
  failed_.fetch_add(count - parsed - empty, std::memory_order_relaxed);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (fixed_ != nullptr && i % kPrefetchGroup == 0) {
      // The next group's client and URI table slots start loading while this
      // group is fed, so their cache misses overlap instead of coming one
      // request at a time; so do those records' addresses and URIs, which
      // the parsing thread wrote on another core. (With a site per host
      // each record's site would have to be found first: not done.)
      const size_t end = std::min(lines.size(), i + 2 * kPrefetchGroup);
      std::lock_guard lock(fixed_->mu);
      for (size_t j = i + kPrefetchGroup; j < end; ++j)
        if (lines[j].outcome == ParsedLine::Outcome::kParsed) fixed_->ag.Prefetch(lines[j].rec);
    }
    const ParsedLine& l = lines[i];
    if (l.outcome == ParsedLine::Outcome::kParsed) Ingest(l.rec, l.has_pos ? &l.pos : nullptr);
    // Memory is looked at after the same lines as when they come one by one.
    const int64_t n = before + static_cast<int64_t>(i) + 1;
    if (cfg_.memory_limit > 0 && n >= next_mem_check_.load(std::memory_order_relaxed)) {
      next_mem_check_.store(n + kMemCheckLines, std::memory_order_relaxed);
      checkMemory();
    }
  }
}

Status parseLine(std::string_view text, std::string_view mode, model::AccessRecord& rec) {
  text = text::TrimSpace(text);
  if (text.empty()) {
    rec.Clear();  // like the parsers: nothing of the previous line survives a failure
    return Fail(std::string(parse::kErrEmptyLine), Error::Kind::kEmptyLine);
  }
  // A syslog message (nginx's syslog output, a syslog daemon's forwarding
  // or its files): the line behind the header, JSON or text, with the tag.
  parse::SyslogMessage framed;
  if (text.front() != '{' && parse::SplitSyslog(text, framed)) {
    const std::string_view line = text::TrimSpace(framed.msg);
    if (line.empty()) {
      rec.Clear();
      return Fail(std::string(parse::kErrEmptyLine), Error::Kind::kEmptyLine);
    }
    const Mode m = modeOf(mode);
    Status st = m == Mode::kJSON || (m == Mode::kAuto && line.front() == '{')
                    ? parse::JSONLog(line, rec)
                    : parse::Combined(line, rec);
    if (st) {
      rec.source.assign("socket");
      if (!framed.tag.empty()) {
        rec.source.push_back(':');
        rec.source.append(framed.tag);
      }
    }
    return st;
  }
  switch (modeOf(mode)) {
    case Mode::kJSON:
      return parse::JSONLog(text, rec);
    case Mode::kCombined:
      return parse::Combined(text, rec);
    case Mode::kAuto:
      break;
  }
  if (text.front() == '{') return parse::JSONLog(text, rec);
  // A JSON object after a syslog prefix ("<190>Dec 15 ... web1 nginx: {...}").
  if (size_t p = text.find('{');
      p != std::string_view::npos && parse::JSONLog(text.substr(p), rec)) {
    std::string_view tag = syslogTag(text.substr(0, p));
    if (!tag.empty()) {
      rec.source.assign("socket:");
      rec.source.append(tag);
    }
    return {};
  }
  return parse::Combined(text, rec);
}

std::string_view Agent::hostOf(const model::AccessRecord& r) const {
  if (!cfg_.route_by_host) return defaultSiteName();
  thread_local std::string host;
  host.assign(text::TrimSpace(r.host));
  text::ToLowerInPlace(host);
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    // A bracketed IPv6 address: the port, if any, follows the bracket.
    if (size_t close = h.find(']'); close != std::string_view::npos) h = h.substr(0, close + 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos && colon > 0) {
    h = h.substr(0, colon);
  }
  // A record that carries no host (nginx's standard text log, "-") belongs to
  // the site the user named, not to a made-up one.
  if (h.empty() || h == "-") return defaultSiteName();
  return h;
}

void Agent::Ingest(const model::AccessRecord& r, const LinePosition* pos) {
  SiteState* s = fixed_;
  if (s == nullptr) {
    auto got = site(hostOf(r));
    if (!got) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    s = *got;
  }

  // Read again after a crash, and stored already with its site's figures.
  if (pos != nullptr && positions_.Stored(s->site_id, *pos)) return;

  agg::Classified c;
  bool due;
  {
    std::unique_lock lock(s->mu);
    agg::Aggregator* ag = aggregatorFor(*s, s->ag.DateOf(r), lock);
    c = ag->Classify(r);
    ag->FeedClassified(r, c);
    if (ag == &s->ag) {
      ++s->fed_since_snapshot;
      s->ag_fed = true;
      if (s->prev) ++s->new_day_fed;
    } else {
      ++s->prev_fed;
    }
    if (pos != nullptr) s->fed[pos->source] = {pos->inode, pos->end};

    if (cfg_.detail) {
      // Full, untruncated strings. Ids come from the store's caches without
      // waiting for a write: a text new since the last write gets a
      // provisional id that the writer makes final before the row is
      // written. Taken under the site lock, with the row queued in the same
      // hold: the writer relies on that to know which provisional ids rows
      // may still hold (forgetResolvedIDs).
      store::DetailRow& row = s->detail_buf.emplace_back();
      row.site_id = s->site_id;
      row.ts = r.time;
      row.date = c.date;
      int64_t ids[5];
      st_->CachedDetailIDs(r.uri, c.ip, r.referer, r.user_agent, r.method, ids);
      row.uri_id = ids[0];
      row.ip_id = ids[1];
      row.referer_id = ids[2];
      row.ua_id = ids[3];
      row.method_id = ids[4];
      row.status = r.status;
      row.sent_bytes = r.resp_bytes;
      row.recv_bytes = r.req_bytes;
      row.take_ms = static_cast<int64_t>(r.take_time * 1000);
      row.is_page = c.is_page;
      row.is_spider = c.is_spider;
      row.is_fake = c.is_fake;
      row.is_slow = r.take_time >= cfg_.slow_time;
      row.spider_id = c.spider_id;
      row.device.assign(c.device);
      row.browser.assign(c.browser);
    }
    ++s->pending;
    due = s->pending >= cfg_.flush_every || Clock::now() - s->last_flush >= cfg_.flush_interval;
  }
  if (!c.is_page) filtered_.fetch_add(1, std::memory_order_relaxed);
  if (c.is_spider) spiders_.fetch_add(1, std::memory_order_relaxed);
  if (due) siteDue(*s);
}

void Agent::siteDue(SiteState& s) {
  if (cfg_.wait_for_writer && s.busy.load(std::memory_order_acquire)) {
    // Its previous snapshot is still being stored: wait for it, so that this
    // one is cut at this line whatever the writer's speed.
    std::unique_lock lock(writer_mu_);
    writer_done_.wait(lock, [&s] { return !s.busy.load(std::memory_order_relaxed); });
  }
  bool wake = false;
  {
    std::lock_guard lock(s.mu);
    // The next attempt comes FlushEvery lines or FlushInterval from now,
    // whatever this one does: a store that fails (after waiting its busy
    // timeout) is not tried again at every line.
    s.pending = 0;
    s.last_flush = Clock::now();
    if (!hasBacklog(s)) {
      takeSnapshotLocked(s, false);
      wake = hasBacklog(s);
    } else {
      // An earlier snapshot waits. While the writer is at it, the changes
      // wait in the aggregators for a later snapshot; when it waits because
      // its write failed, it is tried again now.
      wake = !s.busy.load(std::memory_order_acquire);
    }
  }
  if (wake) ask(s);
}

agg::Aggregator* Agent::aggregatorFor(SiteState& s, int date, std::unique_lock<std::mutex>& lock) {
  // Each pass either returns or changes the slots (and `layout`); a pass
  // that lets go of the site lock looks again from the start, as another
  // thread may have changed them meanwhile.
  for (;;) {
    if (s.ag.Date() == date) return &s.ag;
    if (s.prev && s.prev->Date() == date) return &*s.prev;

    // An empty slot (a fresh previous-day aggregator, or a current one that
    // holds no date or was only seeded and never fed) enters the date and
    // continues its totals so far: the latest this agent took of the date
    // (newer than the stored ones while its snapshot waits to be written),
    // else the stored ones. A failed load is ignored: the day starts from
    // zero in memory.
    agg::Aggregator* empty = nullptr;
    if (s.prev && s.prev->Date() == 0) {
      empty = &*s.prev;
    } else if (s.ag.Date() == 0 || !s.ag_fed) {
      if (s.ag.Date() != 0) s.ag = newAggregator(s.site_id);  // drop the unused seed
      empty = &s.ag;
    }
    if (empty != nullptr) {
      agg::Totals totals;
      if (auto it = s.day_totals.find(date); it != s.day_totals.end()) {
        totals = it->second;
      } else {
        const uint64_t seen = s.layout;
        lock.unlock();
        auto stored = st_->LoadDayTotals(date, s.site_id);
        lock.lock();
        if (s.layout != seen) continue;
        if (stored && stored->totals) totals = *stored->totals;
      }
      empty->SeedDay(date, totals);
      ++s.layout;
      continue;
    }

    // Both slots hold other dates: the previous day's is closed first (its
    // final snapshot stored, waiting for another thread's write of this
    // site, so that snapshots are not queued faster than they are stored
    // when lines of three days alternate). A previous day closed early for
    // the lines of the new day (a replay) takes that snapshot here all the
    // same: snapshots are then cut where they would be had it stayed open,
    // and a log without late lines stores the same figures either way.
    const bool cut_anyway = s.prev_closed_early && date > s.ag.Date();
    s.prev_closed_early = false;
    if (s.prev || cut_anyway) {
      lock.unlock();
      if (auto st = flushSite(s, true); !st)
        Say(cfg_.say, fmt::format("跨天刷盘失败({}): {}", s.name, st.error().message));
      lock.lock();
      continue;
    }
    if (date > s.ag.Date()) {
      // A new day: the current one stays open, as the previous day, with its
      // unique sets and unflushed changes, for the lines still to come.
      s.prev = std::move(s.ag);
      s.prev_fed = s.fed_since_snapshot;
      s.ag = newAggregator(s.site_id);
      s.ag_fed = false;
      s.fed_since_snapshot = 0;
    } else {
      // An older day than the one held: entered again in the previous-day
      // slot, so the current day keeps its unique sets.
      s.prev = newAggregator(s.site_id);
      s.prev_fed = 0;
    }
    s.prev_until = Clock::now() + cfg_.day_grace;
    s.new_day_fed = 0;
    ++s.layout;
    if (cfg_.memory_limit > 0 && date > s.ag.Date() && residentBytes() > cfg_.memory_limit) {
      // Over the memory ceiling the old day is not kept: closed at once.
      lock.unlock();
      if (auto st = flushSite(s, true); !st)
        Say(cfg_.say, fmt::format("跨天刷盘失败({}): {}", s.name, st.error().message));
      lock.lock();
    }
  }
}

int Agent::dateOf(SiteState& s) const {
  const int d = s.ag.Date();
  return d != 0 ? d : cal::Today();
}

Status Agent::flushSite(SiteState& s, bool close_prev) {
  Status st;
  if (hasBacklog(s)) {
    // Earlier snapshots could not be stored yet (the store failed, or the
    // writer is at them right now). Those first; until they are stored, the
    // newer changes wait in the aggregators instead of piling up as more
    // snapshots in the queue. Closing the previous day cannot wait: its slot
    // is needed now, so it takes its snapshot even when they still fail;
    // but it tries them first, or a queue that filled while the writer was
    // at a failing write would lose its oldest snapshot to this one.
    st = storeQueue(s);
  }
  if (close_prev || (st && !hasBacklog(s))) {
    takeSnapshot(s, close_prev);
    // Also when nothing was queued but the writer is at this site: the batch
    // it holds is part of what this flush must see stored.
    if (hasBacklog(s) || s.busy.load(std::memory_order_acquire)) st = storeQueue(s);
  }
  std::lock_guard lock(s.mu);
  s.pending = 0;
  s.last_flush = Clock::now();
  return st;
}

bool Agent::hasBacklog(SiteState& s) {
  std::lock_guard queue_lock(s.queue_mu);
  return !s.queue.empty();
}

void Agent::takeSnapshot(SiteState& s, bool close_prev) {
  std::lock_guard lock(s.mu);
  takeSnapshotLocked(s, close_prev);
}

void Agent::takeSnapshotLocked(SiteState& s, bool close_prev) {
  // The running totals of everything this site has fed, whichever
  // aggregator took it: each aggregator counts only its own.
  agg::TotalsAcc run = s.run_base;
  run.Merge(agg::TotalsAcc::From(s.ag.RunTotals()), 1);
  const agg::TotalsAcc prev_run =
      s.prev ? agg::TotalsAcc::From(s.prev->RunTotals()) : agg::TotalsAcc{};
  run.Merge(prev_run, 1);
  const agg::Totals run_totals = run.Export();

  PendingWrite w;
  const bool grace_over = Clock::now() >= s.prev_until;
  const bool close = s.prev && (close_prev || grace_over || s.new_day_fed >= cfg_.day_grace_lines);
  if (close) s.prev_closed_early = !close_prev && !grace_over;
  // Only with changes: a day's snapshots carry its totals as absolutes, and
  // one with nothing new would bring back those of a snapshot the backlog
  // dropped.
  if (s.prev && s.prev_fed > 0) {
    w.prev_snap = s.prev->Flush();
    w.prev_snap.run_totals = run_totals;
    if (w.prev_snap.date != 0) s.day_totals[w.prev_snap.date] = w.prev_snap.day_totals;
    s.prev_fed = 0;
  }
  if (close) {
    // Final: its changes are in this or an earlier snapshot, its totals in
    // day_totals (for a later line that enters the day again) and its
    // running totals move to the site's.
    s.run_base.Merge(prev_run, 1);
    s.prev.reset();
    ++s.layout;
  }
  w.snap = s.ag.Flush();
  w.snap.run_totals = run_totals;
  w.snap_done = w.snap.date == 0 && w.prev_snap.date == 0;  // never fed: nothing to store
  s.fed_since_snapshot = 0;
  if (w.snap.date != 0) s.day_totals[w.snap.date] = w.snap.day_totals;
  w.day = dateOf(s);
  w.rows = std::move(s.detail_buf);
  s.detail_buf.clear();
  w.close_detail = close;
  if (!w.snap_done) w.positions = positions_.Rows(s.site_id, s.fed);
  s.pending = 0;
  s.last_flush = Clock::now();
  if (!w.snap_done || !w.rows.empty() || w.close_detail) {
    // Queued while the site lock is held, so the queue keeps the order in
    // which snapshots were taken.
    std::lock_guard queue_lock(s.queue_mu);
    s.queue.push_back(std::move(w));
    trimBacklog(s);
  }
}

void Agent::trimBacklog(SiteState& s) const {
  while (static_cast<int>(s.queue.size()) > cfg_.max_backlog) {
    // Never silent: the requests of the dropped snapshot are lost for good
    // (or, when only its detail rows were left, those rows).
    const PendingWrite& w = s.queue.front();
    int64_t lost = 0;
    if (!w.snap_done) {
      for (const auto& m : w.prev_snap.minutes) lost += m.request;
      for (const auto& m : w.snap.minutes) lost += m.request;
    } else {
      lost = static_cast<int64_t>(w.rows.size());
    }
    Say(cfg_.say, fmt::format("刷盘积压过多，丢弃最早的未写入快照({} date={}，{} 行未能入库)",
                              s.name, w.snap.date, lost));
    s.queue.pop_front();
  }
}

Status Agent::drainQueue(SiteState& s) {
  for (;;) {
    // Held while the batch is off the queue (WithDetailDaysInUse).
    std::lock_guard batch(batch_mu_);
    PendingWrite w;
    {
      std::lock_guard queue_lock(s.queue_mu);
      if (s.queue.empty()) return {};
      w = std::move(s.queue.front());
      s.queue.pop_front();
    }
    Status st;
    if (!w.snap_done) {
      // Both days' snapshots in one transaction with the positions of the
      // lines they hold: either all of it is stored or none.
      const agg::Snapshot* snaps[] = {&w.prev_snap, &w.snap};
      st = st_->Write(snaps, w.positions);
      if (st) w.snap_done = true;
      // Now and then the write-ahead logs are emptied; a failure waits for the next time.
      if (st) (void)st_->CheckpointIfDue();
    }
    if (st && cfg_.detail && !w.rows.empty()) {
      st = st_->ResolveDetail(w.rows);
      // Rows go to the file of their own day: late lines of the previous day
      // mix with the current day's. Each day's rows, in their order, are
      // written together, so that a file is opened once per write rather
      // than at every change of day in the buffer.
      const auto day_of = [&w](const store::DetailRow& r) { return r.date != 0 ? r.date : w.day; };
      std::stable_sort(w.rows.begin(), w.rows.end(),
                       [&](const store::DetailRow& a, const store::DetailRow& b) {
                         return day_of(a) < day_of(b);
                       });
      size_t done = 0;
      while (st && done < w.rows.size()) {
        const int day = day_of(w.rows[done]);
        size_t end = done + 1;
        while (end < w.rows.size() && day_of(w.rows[end]) == day) ++end;
        st = st_->WriteDetailFor(
            cfg_.detail_dir, day,
            std::span<const store::DetailRow>(w.rows).subspan(done, end - done));
        if (st) done = end;
      }
      w.rows.erase(w.rows.begin(), w.rows.begin() + static_cast<std::ptrdiff_t>(done));
    }
    if (st && w.close_detail) {
      // The previous day's rows are written: its file is closed (or, when the
      // current day's is the one open, that one, which the next rows reopen).
      // A failed close loses nothing: the next open of another day closes it again.
      st = st_->CloseDetail();
      w.close_detail = false;
    }
    if (!st) {
      // Keep what is not stored yet at the head of the queue, to be written
      // before this site's next snapshot.
      if (!w.snap_done || !w.rows.empty()) {
        std::lock_guard queue_lock(s.queue_mu);
        s.queue.push_front(std::move(w));
        trimBacklog(s);
      }
      return st;
    }
  }
}

void Agent::ask(SiteState& s) {
  std::lock_guard lock(writer_mu_);
  if (!writer_stop_) (void)askLocked(s);
}

uint64_t Agent::askLocked(SiteState& s) {
  const uint64_t request = ++s.asked;
  if (!s.listed) {
    s.listed = true;
    todo_.push_back(&s);
  }
  s.busy.store(true, std::memory_order_release);
  writer_wake_.notify_one();
  return request;
}

Status Agent::storeQueue(SiteState& s) {
  std::unique_lock lock(writer_mu_);
  if (writer_stop_) {
    // Closing: the writer has stored what it was asked for and is gone (or
    // going); this thread owns the store now.
    lock.unlock();
    return drainQueue(s);
  }
  const uint64_t request = askLocked(s);
  ++s.waiting;
  writer_done_.wait(lock, [&] { return s.stored >= request; });
  --s.waiting;
  return s.result;
}

void Agent::writerLoop() {
  std::unique_lock lock(writer_mu_);
  for (;;) {
    writer_wake_.wait(lock, [this] { return writer_stop_ || !todo_.empty(); });
    if (todo_.empty()) return;  // stopped, and everything asked for is answered
    SiteState& s = *todo_.front();
    todo_.pop_front();
    s.listed = false;
    // A pass that starts now answers every request made so far: it stores
    // everything queued before them.
    const uint64_t request = s.asked;
    writer_active_ = true;
    lock.unlock();
    Status st = drainQueue(s);
    if (cfg_.detail) forgetResolvedIDs();
    lock.lock();
    writer_active_ = false;
    s.stored = request;
    s.result = st;
    s.busy.store(s.listed, std::memory_order_release);
    const bool answered = s.waiting > 0;
    writer_done_.notify_all();
    if (!st && !answered) {
      // Nobody waits for this pass (a due site asked): the failure is said
      // here. The batch stays queued for the next attempt.
      lock.unlock();
      Say(cfg_.say, fmt::format("刷盘失败({}): {}", s.name, st.error().message));
      lock.lock();
    }
  }
}

void Agent::stopWriter() {
  {
    std::lock_guard lock(writer_mu_);
    writer_stop_ = true;
  }
  writer_wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Agent::WaitForWriter() {
  std::unique_lock lock(writer_mu_);
  writer_done_.wait(lock, [this] { return todo_.empty() && !writer_active_; });
}

void Agent::forgetResolvedIDs() {
  const size_t kept = st_->ProvisionalIDsKept();
  if (kept < std::max(kForgetIDsAfter, 2 * kept_ids_after_forget_)) return;
  // Every provisional id below the mark was made final before it was taken,
  // so no row made since holds one (its text was found final). Rows made
  // before are in a site's buffer or queue: ids are taken and the row
  // buffered in one hold of the site lock, and the writer holds no batch
  // here.
  store::Store::ProvisionalMark mark = st_->ResolvedMark();
  std::vector<SiteState*> all;
  {
    std::shared_lock lock(mu_);
    all = site_order_;
  }
  for (SiteState* s : all) {
    std::lock_guard lock(s->mu);
    for (const store::DetailRow& r : s->detail_buf) mark.Hold(r);
    std::lock_guard queue_lock(s->queue_mu);
    for (const PendingWrite& w : s->queue)
      for (const store::DetailRow& r : w.rows) mark.Hold(r);
  }
  st_->ForgetResolved(mark);
  kept_ids_after_forget_ = st_->ProvisionalIDsKept();
}

Status Agent::flushAll(bool close_prev) {
  std::vector<SiteState*> all;
  {
    std::shared_lock lock(mu_);
    all = site_order_;  // the order sites came in: the same for the same input
  }
  Status first;
  for (SiteState* s : all) {
    Status st = flushSite(*s, close_prev);
    if (!st && first) first = std::move(st);
  }
  return first;
}

Status Agent::Flush() { return flushAll(false); }

Status Agent::Close() {
  Status first = flushAll(true);
  stopWriter();
  Status st = st_->CloseDetail();
  if (!st && first) first = std::move(st);
  st = st_->Close();
  if (!st && first) first = std::move(st);
  return first;
}

int Agent::TrackSource(const std::string& path) {
  // Without the table (a failed read) nothing is known as stored: lines are
  // then read again only from the offsets file's position, as before.
  auto rows = st_->LoadPositions(path);
  return positions_.Track(path, rows ? *rows : std::vector<store::FilePosition>{});
}

void Agent::ForgetPositions(int source) { positions_.Forget(source); }

int64_t Agent::StoredPosition(int source, uint64_t inode) {
  return positions_.Resume(source, inode);
}

Status Agent::SavePositions(const std::map<std::string, OffsetInfo>& positions) {
  std::vector<store::FilePosition> rows;
  for (const auto& [path, at] : positions) {
    if (positions_.SourceOf(path) >= 0) rows.push_back({path, 0, at.inode, at.offset});
  }
  return st_->WritePositions(rows);
}

void Agent::checkMemory() {
  if (residentBytes() <= cfg_.memory_limit) return;
  // Over the ceiling: store what is pending, close the previous days kept
  // open for late lines (a late line after that enters its day again),
  // forget the dictionary caches (they refill from the database on demand)
  // and hand freed memory back.
  if (auto st = flushAll(true); !st)
    Say(cfg_.say, fmt::format("刷盘失败({}): {}", "*", st.error().message));
  st_->DropCaches();
  malloc_trim(0);
}

std::map<std::string, int64_t> Agent::Stats() const {
  std::map<std::string, int64_t> m;
  m["lines"] = lines_.load();
  m["parsed"] = parsed_.load();
  m["failed"] = failed_.load();
  m["bytes"] = bytes_.load();
  m["filtered"] = filtered_.load();
  m["spiders"] = spiders_.load();
  m["dropped"] = dropped_.load();
  m["rss"] = residentBytes();
  m["sites"] = Sites();
  return m;
}

void Agent::WithDetailDaysInUse(const std::function<void(const std::set<int>& days)>& fn) {
  // With batch_mu_ held no batch is between a queue and the store, and none
  // is taken until fn has run: the days below are all the writer may touch
  // (a site made meanwhile has nothing stored until then either).
  std::lock_guard batch(batch_mu_);
  std::vector<SiteState*> all;
  {
    std::shared_lock lock(mu_);
    all = site_order_;
  }
  std::set<int> days;
  for (SiteState* s : all) {
    std::lock_guard site_lock(s->mu);
    days.insert(s->ag.Date());
    if (s->prev) days.insert(s->prev->Date());
    for (const store::DetailRow& r : s->detail_buf) days.insert(r.date);
    std::lock_guard queue_lock(s->queue_mu);
    for (const PendingWrite& w : s->queue) {
      days.insert(w.day);
      for (const store::DetailRow& r : w.rows) days.insert(r.date);
    }
  }
  days.erase(0);
  st_->WithDetailLock([&](int open_date) {
    if (open_date != 0) days.insert(open_date);
    fn(days);
  });
}

int Agent::Sites() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(sites_.size());
}

}  // namespace kestrovan::agent
