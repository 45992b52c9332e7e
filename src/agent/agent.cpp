#include "agent/agent.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "base/calendar.h"
#include "base/text.h"
#include "parse/combined.h"
#include "parse/jsonlog.h"

namespace kestrovan::agent {
namespace {

constexpr int kDefaultFlushEvery = 5000;
constexpr std::chrono::milliseconds kDefaultFlushInterval{2000};
constexpr int kDefaultMaxSites = 1000;
constexpr int kDefaultMaxBacklog = 100;
// Memory is looked at once per this many lines: reading it is a file read.
constexpr int64_t kMemCheckLines = 1 << 14;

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
  while (start > 0 && !(head[start - 1] == ' ' || (head[start - 1] >= '\t' && head[start - 1] <= '\r')))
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

Agent::~Agent() = default;

Result<std::unique_ptr<Agent>> Agent::New(Config cfg) {
  if (cfg.FlushEvery <= 0) cfg.FlushEvery = kDefaultFlushEvery;
  if (cfg.FlushInterval <= std::chrono::milliseconds::zero()) cfg.FlushInterval = kDefaultFlushInterval;
  if (cfg.ParseMode.empty()) cfg.ParseMode = "auto";
  if (cfg.MaxSites <= 0) cfg.MaxSites = kDefaultMaxSites;
  if (cfg.MaxBacklog <= 0) cfg.MaxBacklog = kDefaultMaxBacklog;
  if (cfg.MemoryLimit > 0) {
    // Give freed memory back to the system early and keep the number of
    // malloc arenas (one per busy thread by default) small.
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 2);
  }

  auto st = store::Store::Open(cfg.StorePath, cfg.Store);
  if (!st) return Fail(st.error());

  std::unique_ptr<Agent> a(new Agent(std::move(cfg)));
  a->st_ = std::move(*st);
  a->rules_ = filter::Rules::New();
  a->sp_ = std::make_unique<spider::Matcher>(spider::BuiltinDefs());
  a->next_mem_check_ = kMemCheckLines;

  if (!a->cfg_.RouteByHost) {
    std::lock_guard lock(a->mu_);
    auto s = a->site(a->defaultSiteName());
    if (!s) {
      (void)a->st_->Close();
      return Fail(s.error());
    }
    a->fixed_ = *s;
  }
  return a;
}

std::string_view Agent::defaultSiteName() const {
  return cfg_.SiteName.empty() ? std::string_view("default") : std::string_view(cfg_.SiteName);
}

Result<Agent::siteState*> Agent::site(std::string_view name) {
  if (auto it = sites_.find(absl::string_view(name.data(), name.size())); it != sites_.end())
    return it->second.get();
  if (static_cast<int>(sites_.size()) >= cfg_.MaxSites)
    return Fail(fmt::format("站点数超过上限 {}", cfg_.MaxSites));
  auto id = st_->SiteID(name);
  if (!id) return Fail(id.error());

  agg::Config ac;
  ac.SiteID = *id;
  ac.SlowTime = cfg_.SlowTime;
  ac.SessionMode = cfg_.SessionMode;
  auto s = std::make_unique<siteState>(std::string(name), *id, agg::Aggregator::New(ac, rules_, *sp_));
  s->lastFlush = Clock::now();

  // Resume today's stored totals, so the day row keeps growing across restarts.
  const int today = cal::Today();
  if (today > 0) {
    auto day = st_->LoadDayTotals(today, *id);
    if (day && day->totals) {
      s->ag.SeedDay(today, *day->totals);
      fmt::print(stderr, "已接上当天累计（{} date={} 请求={} 独立IP={}）\n", name, today,
                 day->totals->Request, day->unique_ips);
    }
  }
  siteState* raw = s.get();
  sites_.emplace(std::string(name), std::move(s));
  return raw;
}

void Agent::IngestLine(std::string_view line) {
  const int64_t n = lines_.fetch_add(1, std::memory_order_relaxed) + 1;
  bytes_.fetch_add(static_cast<int64_t>(line.size()), std::memory_order_relaxed);
  // One record per thread, reused line after line: its strings keep their
  // capacity, so parsing allocates nothing in the steady state.
  thread_local model::AccessRecord rec;
  if (Status st = parseLine(line, cfg_.ParseMode, rec)) {
    parsed_.fetch_add(1, std::memory_order_relaxed);
    Ingest(rec);
  } else if (st.error().kind == Error::Kind::kEmptyLine) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
  } else {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  if (cfg_.MemoryLimit > 0 && n >= next_mem_check_.load(std::memory_order_relaxed)) {
    next_mem_check_.store(n + kMemCheckLines, std::memory_order_relaxed);
    checkMemory();
  }
}

Status parseLine(std::string_view text, std::string_view mode, model::AccessRecord& rec) {
  text = text::TrimSpace(text);
  if (text.empty()) {
    rec.Clear();  // like the parsers: nothing of the previous line survives a failure
    return Fail(std::string(parse::kErrEmptyLine), Error::Kind::kEmptyLine);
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
  if (size_t p = text.find('{'); p != std::string_view::npos && parse::JSONLog(text.substr(p), rec)) {
    std::string_view tag = syslogTag(text.substr(0, p));
    if (!tag.empty()) {
      rec.Source.assign("socket:");
      rec.Source.append(tag);
    }
    return {};
  }
  return parse::Combined(text, rec);
}

std::string_view Agent::hostOf(const model::AccessRecord& r) const {
  if (!cfg_.RouteByHost) return defaultSiteName();
  thread_local std::string host;
  host.assign(text::TrimSpace(r.Host));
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

void Agent::Ingest(const model::AccessRecord& r) {
  siteState* s = fixed_;
  if (s == nullptr) {
    std::string_view name = hostOf(r);
    std::lock_guard lock(mu_);
    auto got = site(name);
    if (!got) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    s = *got;
  }

  agg::Classified c;
  {
    std::unique_lock lock(s->mu);
    // The record enters a date the aggregator does not hold, which drops the
    // day it holds. Store that day first, then continue the entered day from
    // its totals so far: the day row keeps the larger value, so a day entered
    // again (a line logged a second late after midnight, a second log file of
    // the same day) would otherwise restart from zero and lose what it had.
    // The site lock is let go while storing and loading, so the state is
    // looked at again each time: another thread may have fed the held day
    // (store it too) or entered the date itself meanwhile.
    while (s->ag.Date() == 0 || s->ag.WillRoll(r)) {
      const int entered = s->ag.DateOf(r);
      if (s->ag.Date() != 0 && s->fedSinceSnapshot > 0) {
        lock.unlock();
        // Waits for another thread's write of this site: a day change that
        // went on without it would queue snapshots faster than they are
        // stored when lines of two days alternate.
        if (auto st = flushSite(*s, true, true); !st)
          fmt::print(stderr, "跨天刷盘失败({}): {}\n", s->name, st.error().message);
        lock.lock();
        continue;
      }
      // The latest totals this agent took of the day are newer than the
      // stored ones while its snapshot waits to be written.
      if (auto it = s->dayTotals.find(entered); it != s->dayTotals.end()) {
        s->ag.SeedDay(entered, it->second);
        break;
      }
      lock.unlock();
      auto stored = st_->LoadDayTotals(entered, s->siteID);
      lock.lock();
      if (s->ag.Date() == entered) break;
      // Meanwhile another thread may have fed the held day, or entered the
      // date and left it again: its snapshot's totals may not be stored yet.
      if ((s->ag.Date() != 0 && s->fedSinceSnapshot > 0) || s->dayTotals.contains(entered)) continue;
      // A failed load is ignored: the day starts from zero in memory.
      if (stored && stored->totals) s->ag.SeedDay(entered, *stored->totals);
      break;
    }
    c = s->ag.Classify(r);
    s->ag.FeedClassified(r, c);
    ++s->fedSinceSnapshot;
  }
  if (!c.IsPage) filtered_.fetch_add(1, std::memory_order_relaxed);
  if (c.IsSpider) spiders_.fetch_add(1, std::memory_order_relaxed);

  store::DetailRow row;
  if (cfg_.Detail) {
    // Full, untruncated strings. An id that cannot be had now (the main
    // database busy past its timeout) is looked up again before the row is
    // written, so the row never points at the wrong text or at none.
    row.SiteID = s->siteID;
    row.TS = r.Time;
    row.Date = c.Date;
    const auto idOf = [&](Result<int64_t> got) { return got ? *got : -1; };
    row.URIID = idOf(st_->URIID(r.URI));
    row.IPID = idOf(st_->IPID(c.IP));
    row.RefererID = idOf(st_->RefererID(r.Referer));
    row.UAID = idOf(st_->UAID(r.UserAgent));
    row.MethodID = idOf(st_->MethodID(r.Method));
    if ((row.URIID | row.IPID | row.RefererID | row.UAID | row.MethodID) < 0) {
      row.Unresolved = std::make_shared<store::DetailRow::Texts>(store::DetailRow::Texts{
          std::string(r.URI), std::string(c.IP), std::string(r.Referer),
          std::string(r.UserAgent), std::string(r.Method)});
    }
    row.Status = r.Status;
    row.SentBytes = r.RespBytes;
    row.RecvBytes = r.ReqBytes;
    row.TakeMS = static_cast<int64_t>(r.TakeTime * 1000);
    row.IsPage = c.IsPage;
    row.IsSpider = c.IsSpider;
    row.IsFake = c.IsFake;
    row.IsSlow = r.TakeTime >= cfg_.SlowTime;
    row.SpiderID = c.SpiderID;
    row.Device.assign(c.Device);
    row.Browser.assign(c.Browser);
  }

  bool due;
  {
    std::lock_guard lock(mu_);
    if (cfg_.Detail) s->detailBuf.push_back(std::move(row));
    ++s->pending;
    due = s->pending >= cfg_.FlushEvery || Clock::now() - s->lastFlush >= cfg_.FlushInterval;
  }
  if (due) {
    if (auto st = flushSite(*s, false, false); !st)
      fmt::print(stderr, "刷盘失败({}): {}\n", s->name, st.error().message);
  }
}

int Agent::dateOf(siteState& s) const {
  const int d = s.ag.Date();
  return d != 0 ? d : cal::Today();
}

Status Agent::flushSite(siteState& s, bool close_detail, bool wait) {
  Status st;
  if (!close_detail && hasBacklog(s)) {
    // Earlier snapshots could not be stored yet (the store failed, or another
    // thread is storing them right now). Write those first; until they are
    // stored, the newer changes wait in the aggregator instead of piling up
    // as more snapshots in the queue. A day change cannot wait: the
    // aggregator is about to drop the day, so it always takes its snapshot.
    st = drainQueue(s, wait);
  }
  if (st && (close_detail || !hasBacklog(s))) {
    takeSnapshot(s, close_detail);
    st = drainQueue(s, wait);
  }
  std::lock_guard agent_lock(mu_);
  // Lines counted since this attempt; the next timed one comes no sooner
  // than FlushInterval after this one ended. Without this a failed write
  // (which may wait the whole busy timeout) would make the very next line
  // due again, and ingestion would crawl at one write attempt per line.
  s.pending = 0;
  s.lastFlush = Clock::now();
  return st;
}

bool Agent::hasBacklog(siteState& s) {
  std::lock_guard queue_lock(s.queue_mu);
  return !s.queue.empty();
}

void Agent::takeSnapshot(siteState& s, bool close_detail) {
  std::lock_guard agent_lock(mu_);
  std::lock_guard site_lock(s.mu);
  pendingWrite w;
  w.snap = s.ag.Flush();
  w.snap_done = w.snap.Date == 0;  // never fed: nothing to store
  s.fedSinceSnapshot = 0;
  if (w.snap.Date != 0) s.dayTotals[w.snap.Date] = w.snap.DayTotals;
  w.day = dateOf(s);
  w.rows = std::move(s.detailBuf);
  s.detailBuf.clear();
  w.close_detail = close_detail;
  s.pending = 0;
  s.lastFlush = Clock::now();
  if (!w.snap_done || !w.rows.empty() || w.close_detail) {
    // Queued while the site lock is held, so the queue keeps the order in
    // which snapshots were taken.
    std::lock_guard queue_lock(s.queue_mu);
    s.queue.push_back(std::move(w));
    trimBacklog(s);
  }
}

void Agent::trimBacklog(siteState& s) const {
  while (static_cast<int>(s.queue.size()) > cfg_.MaxBacklog) {
    // Never silent: the requests of the dropped snapshot are lost for good
    // (or, when only its detail rows were left, those rows).
    const pendingWrite& w = s.queue.front();
    int64_t lost = 0;
    if (!w.snap_done) {
      for (const auto& m : w.snap.Minutes) lost += m.Request;
    } else {
      lost = static_cast<int64_t>(w.rows.size());
    }
    fmt::print(stderr, "刷盘积压过多，丢弃最早的未写入快照({} date={}，{} 行未能入库)\n", s.name,
               w.snap.Date, lost);
    s.queue.pop_front();
  }
}

Status Agent::drainQueue(siteState& s, bool wait) {
  std::unique_lock writer(s.write_mu, std::defer_lock);
  if (wait) {
    writer.lock();
  } else if (!writer.try_lock()) {
    // Another thread is storing this site's queue and takes what is queued
    // after its current write; a failure leaves it for the next flush.
    return {};
  }
  for (;;) {
    pendingWrite w;
    {
      std::lock_guard queue_lock(s.queue_mu);
      if (s.queue.empty()) return {};
      w = std::move(s.queue.front());
      s.queue.pop_front();
    }
    Status st;
    if (!w.snap_done) {
      st = st_->Write(w.snap);
      if (st) w.snap_done = true;
    }
    if (st && cfg_.Detail && !w.rows.empty()) {
      st = st_->ResolveDetail(w.rows);
      // Rows go to the file of their own day: when lines of two days
      // alternate, a row may be collected after the other day's snapshot.
      const auto dayOf = [&w](const store::DetailRow& r) { return r.Date != 0 ? r.Date : w.day; };
      size_t done = 0;
      while (st && done < w.rows.size()) {
        const int day = dayOf(w.rows[done]);
        size_t end = done + 1;
        while (end < w.rows.size() && dayOf(w.rows[end]) == day) ++end;
        st = st_->WriteDetailFor(cfg_.DetailDir, day,
                                 std::span<const store::DetailRow>(w.rows).subspan(done, end - done));
        if (st) done = end;
      }
      w.rows.erase(w.rows.begin(), w.rows.begin() + static_cast<std::ptrdiff_t>(done));
    }
    if (st && w.close_detail) {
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

Status Agent::Flush() {
  std::vector<siteState*> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(sites_.size());
    for (auto& [name, s] : sites_) all.push_back(s.get());
  }
  Status first;
  for (siteState* s : all) {
    Status st = flushSite(*s, false, true);
    if (!st && first) first = std::move(st);
  }
  return first;
}

Status Agent::Close() {
  Status first = Flush();
  Status st = st_->CloseDetail();
  if (!st && first) first = std::move(st);
  st = st_->Close();
  if (!st && first) first = std::move(st);
  return first;
}

void Agent::checkMemory() {
  if (residentBytes() <= cfg_.MemoryLimit) return;
  // Over the ceiling: store what is pending, forget the dictionary caches
  // (they refill from the database on demand) and hand freed memory back.
  if (auto st = Flush(); !st) fmt::print(stderr, "刷盘失败({}): {}\n", "*", st.error().message);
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
  // Every site's writer lock, taken with no other lock held (their place in
  // the lock order): a batch a writer has taken off its queue is in neither
  // the buffer nor the queue. Sites made meanwhile are picked up by the next
  // round; sites are never removed, so the count tells.
  std::vector<siteState*> all;
  std::vector<std::unique_lock<std::mutex>> writers;
  std::set<int> days;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (all.size() == sites_.size()) {
        for (siteState* s : all) {
          {
            std::lock_guard site_lock(s->mu);
            if (s->ag.Date() != 0) days.insert(s->ag.Date());
          }
          for (const store::DetailRow& r : s->detailBuf) days.insert(r.Date);
          std::lock_guard queue_lock(s->queue_mu);
          for (const pendingWrite& w : s->queue) {
            days.insert(w.day);
            for (const store::DetailRow& r : w.rows) days.insert(r.Date);
          }
        }
        break;
      }
      for (auto& [name, s] : sites_)
        if (std::find(all.begin(), all.end(), s.get()) == all.end()) all.push_back(s.get());
    }
    for (size_t i = writers.size(); i < all.size(); ++i) writers.emplace_back(all[i]->write_mu);
  }
  days.erase(0);
  st_->WithDetailLock([&](int open_date) {
    if (open_date != 0) days.insert(open_date);
    fn(days);
  });
}

int Agent::Sites() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sites_.size());
}

}  // namespace kestrovan::agent
