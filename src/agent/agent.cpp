#include "agent/agent.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/detail_rows.h"
#include "spider/long_tail.h"

namespace kestrovan::agent {
namespace {

constexpr int kDefaultFlushEvery = 5000;
constexpr std::chrono::milliseconds kDefaultFlushInterval{2000};
constexpr int kDefaultMaxSites = 1000;
constexpr int kDefaultMaxBacklog = 100;
constexpr std::chrono::milliseconds kDefaultDayGrace = std::chrono::minutes(5);
constexpr int64_t kDefaultDayGraceLines = 100000;
// Records of a parsed batch whose table slots are prefetched together.
constexpr size_t kPrefetchGroup = 8;

using Clock = std::chrono::steady_clock;

}  // namespace

Agent::Agent(Config cfg) : cfg_(std::move(cfg)), memory_(cfg_.memory_limit) {}

Agent::~Agent() {
  if (writer_) writer_->Stop();
}

Result<std::unique_ptr<Agent>> Agent::New(Config cfg) {
  if (cfg.flush_every <= 0) cfg.flush_every = kDefaultFlushEvery;
  if (cfg.flush_interval <= std::chrono::milliseconds::zero())
    cfg.flush_interval = kDefaultFlushInterval;
  if (cfg.parse_mode.empty()) cfg.parse_mode = "auto";
  if (cfg.max_sites <= 0) cfg.max_sites = kDefaultMaxSites;
  if (cfg.max_backlog <= 0) cfg.max_backlog = kDefaultMaxBacklog;
  if (cfg.day_grace <= std::chrono::milliseconds::zero()) cfg.day_grace = kDefaultDayGrace;
  if (cfg.day_grace_lines <= 0) cfg.day_grace_lines = kDefaultDayGraceLines;
  // Made first: it tunes malloc for the memory ceiling before anything
  // is allocated for the store.
  std::unique_ptr<Agent> a(new Agent(std::move(cfg)));
  const Config& c = a->cfg_;
  auto st = store::Store::Open(c.store_path, c.store_options);
  if (!st) return Fail(st.error());
  a->format_ = parse::LineFormatOf(c.parse_mode);
  a->st_ = std::move(*st);
  if (c.detail) {
    if (c.detail_store) {
      auto d = c.detail_store(*a->st_);
      if (!d) {
        (void)a->st_->Close();
        return Fail(d.error());
      }
      a->detail_ = std::move(*d);
    } else {
      a->detail_ = std::make_unique<store::DetailFiles>(*a->st_, c.detail_dir);
    }
  }
  a->rules_ = filter::Rules::New();
  a->sp_ = std::make_unique<spider::Matcher>(spider::BuiltinDefs(), &spider::LongTail::Builtin());
  a->writer_ = std::make_unique<Writer>(
      *a->st_, a->detail_.get(), WriterOptions{.max_backlog = c.max_backlog, .say = c.say},
      [w = a.get()](store::Store::ProvisionalMark& mark) { w->holdBufferedRows(mark); });
  SiteOptions so;
  so.max_sites = c.max_sites;
  so.agg.slow_time = c.slow_time;
  so.agg.session_mode = c.session_mode;
  so.slots = {.grace = c.day_grace, .grace_lines = c.day_grace_lines};
  so.say = c.say;
  a->sites_ = std::make_unique<SiteTable>(*a->st_, *a->writer_, a->rules_, *a->sp_, std::move(so));

  if (!c.route_by_host) {
    auto s = a->sites_->Get(a->defaultSiteName());
    if (!s) {
      a->writer_->Stop();
      (void)a->st_->Close();
      return Fail(s.error());
    }
    a->fixed_ = *s;
  }
  return a;
}

std::string_view Agent::defaultSiteName() const {
  return cfg_.site_name.empty() ? std::string_view("default") : std::string_view(cfg_.site_name);
}

void Agent::IngestLine(std::string_view line) { ingestLine(line, nullptr); }

void Agent::IngestLine(std::string_view line, const LinePosition& pos) { ingestLine(line, &pos); }

void Agent::ingestLine(std::string_view line, const LinePosition* pos) {
  const int64_t n = lines_.fetch_add(1, std::memory_order_relaxed) + 1;
  bytes_.fetch_add(static_cast<int64_t>(line.size()), std::memory_order_relaxed);
  // One record per thread, reused line after line: its strings keep their
  // capacity, so parsing allocates nothing in the steady state.
  thread_local model::AccessRecord rec;
  if (Status st = parse::ParseLine(line, format_, rec)) {
    parsed_.fetch_add(1, std::memory_order_relaxed);
    Ingest(rec, pos);
  } else if (st.error().kind == Error::Kind::kEmptyLine) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
  } else {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  if (memory_.Due(n)) checkMemory();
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
        if (lines[j].outcome == ParsedLine::Outcome::kParsed)
          fixed_->days.Current().Prefetch(lines[j].rec);
    }
    const ParsedLine& l = lines[i];
    if (l.outcome == ParsedLine::Outcome::kParsed) Ingest(l.rec, l.has_pos ? &l.pos : nullptr);
    // Memory is looked at after the same lines as when they come one by one.
    if (memory_.Due(before + static_cast<int64_t>(i) + 1)) checkMemory();
  }
}

void Agent::Ingest(const model::AccessRecord& r, const LinePosition* pos) {
  Site* s = fixed_;
  if (s == nullptr) {
    auto got = sites_->Get(HostSiteName(r, defaultSiteName()));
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
    agg::Aggregator* ag = aggregatorFor(*s, s->days.Current().DateOf(r), lock);
    c = ag->Classify(r);
    ag->FeedClassified(r, c);
    s->days.Fed(ag);
    if (pos != nullptr) s->fed[pos->source] = {pos->inode, pos->end};

    if (cfg_.detail) {
      // Full, untruncated strings. Ids come from the store's caches without
      // waiting for a write: a text new since the last write gets a
      // provisional id that the writer makes final before the row is
      // written. Taken under the site lock, with the row buffered in the
      // same hold: the writer relies on that to know which provisional ids
      // rows may still hold (holdBufferedRows).
      int64_t ids[5];
      st_->CachedDetailIDs(r.uri, c.ip, r.referer, r.user_agent, r.method, ids);
      FillDetailRow(
          s->detail_buf.emplace_back(), r, c, s->site_id,
          {.uri = ids[0], .ip = ids[1], .referer = ids[2], .ua = ids[3], .method = ids[4]},
          cfg_.slow_time);
    }
    ++s->pending;
    due = s->pending >= cfg_.flush_every || Clock::now() - s->last_flush >= cfg_.flush_interval;
  }
  if (!c.is_page) filtered_.fetch_add(1, std::memory_order_relaxed);
  if (c.is_spider) spiders_.fetch_add(1, std::memory_order_relaxed);
  if (due) siteDue(*s);
}

agg::Aggregator* Agent::aggregatorFor(Site& s, int date, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    const DayStep step = s.days.Route(date, Clock::now());
    switch (step.kind) {
      case DayStep::Kind::kFeed:
        return step.ag;
      case DayStep::Kind::kLoadTotals: {
        // A failed load is ignored: the day starts from zero in memory.
        lock.unlock();
        auto stored = st_->LoadDayTotals(date, s.site_id);
        lock.lock();
        s.days.Seed(date, stored && stored->totals ? *stored->totals : agg::Totals{}, step.layout);
        break;
      }
      case DayStep::Kind::kOpened:
        // Over the memory ceiling the old day is not kept: closed at once.
        if (!step.new_day || !memory_.Over()) break;
        [[fallthrough]];
      case DayStep::Kind::kClosePrevious:
        lock.unlock();
        if (auto st = flushSite(s, true); !st)
          Say(cfg_.say, fmt::format("跨天刷盘失败({}): {}", s.name, st.error().message));
        lock.lock();
        break;
    }
  }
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

std::map<std::string, int64_t> Agent::Stats() const {
  std::map<std::string, int64_t> m;
  m["lines"] = lines_.load();
  m["parsed"] = parsed_.load();
  m["failed"] = failed_.load();
  m["bytes"] = bytes_.load();
  m["filtered"] = filtered_.load();
  m["spiders"] = spiders_.load();
  m["dropped"] = dropped_.load();
  m["rss"] = ResidentBytes();
  m["sites"] = Sites();
  return m;
}

}  // namespace kestrovan::agent
