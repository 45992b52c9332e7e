// Aggregator throughput and memory.
//
//   BM_Fill                 filling a reused record from a prepared request
//                           (what a parser hands over; the baseline of the next)
//   BM_ClassifyFeed         fill + Classify + FeedClassified of a realistic day
//                           (about 5,000 IPs, 2,000 URIs, browser and crawler
//                           agents, one request in ten with another agent than
//                           the client's usual one), with or without a flush
//                           every 5,000 records (the agent's default)
//   BM_ClassifyFeedBatch    the same in batches, each record's table slots
//                           prefetched first (batch 1: no prefetch), on that
//                           day and on a larger site's (100,000 clients)
//   BM_FlushBusyDay         the first Flush of a day fed 1,000,000 records
//   BM_MemoryPerIP/PerURI   bytes held per distinct client / URI (malloc
//                           statistics before and after feeding N of them)
//
// Run: build/bench/agg_bench [--benchmark_filter=...]
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "random.h"

#include "agg/aggregator.h"
#include "filter/rules.h"
#include "model/access_record.h"
#include "spider/matcher.h"

namespace {

using kestrovan::agg::Aggregator;
using kestrovan::agg::Config;
using kestrovan::model::AccessRecord;

using kestrovan::bench::Rng;
using kestrovan::bench::Zipf;

const char* const kBrowsers[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.144 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 12; M2012K11AC) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Version/4.0 Chrome/89.0.4389.72 MQQBrowser/6.2 TBS/046011 Mobile Safari/537.36 "
    "MicroMessenger/8.0.40.2420(0x28002837) NetType/WIFI Language/zh_CN",
    "Mozilla/5.0 (Linux; U; Android 12; zh-CN; V2148A Build/SP1A.210812.003) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Version/4.0 Chrome/100.0.4896.58 UCBrowser/15.5.2.1242 Mobile "
    "Safari/537.36",
    "Mozilla/5.0 (Linux; Android 10; HarmonyOS; ELS-AN00) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/99.0.4844.88 Mobile Safari/537.36",
    "curl/8.4.0",
};
const char* const kCrawlers[] = {
    "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 "
    "(compatible; Bytespider; spider-feedback@bytedance.com)",
    "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
};

struct Client {
  std::string ip;
  uint32_t ua;  // the agent it mostly sends, in Corpus::agents
};

struct Event {
  uint32_t client;
  uint32_t ua;
  uint32_t path;
  uint32_t referer;  // 0: none
  int status;
  int64_t t;
  int64_t sent;
  double take;
};

struct Corpus {
  std::vector<std::string> agents;
  std::vector<Client> clients;
  std::vector<std::string> paths;
  std::vector<std::string> referers;
  std::vector<Event> events;
};

// 2024-03-10 00:00:00 in Asia/Shanghai.
constexpr int64_t kDayStart = 1710000000;

Corpus MakeCorpus(size_t n, int ips, int paths, uint64_t seed) {
  Rng r{seed};
  Corpus c;
  for (const char* a : kBrowsers) c.agents.emplace_back(a);
  for (const char* a : kCrawlers) c.agents.emplace_back(a);
  for (int i = 0; i < ips; ++i) {
    Client cl;
    cl.ip = r.Below(10) == 0 ? fmt::format("2001:db8:{:x}:{:x}::{:x}", r.Below(0x10000),
                                           r.Below(0x10000), 1 + r.Below(0xfff))
                             : fmt::format("{}.{}.{}.{}", 1 + r.Below(223), r.Below(256),
                                           r.Below(256), 1 + r.Below(254));
    cl.ua = static_cast<uint32_t>(i % 20 == 0 ? std::size(kBrowsers) + r.Below(std::size(kCrawlers))
                                              : r.Below(std::size(kBrowsers)));
    c.clients.push_back(std::move(cl));
  }
  const char* words[] = {"news", "blog", "docs", "shop", "help", "product", "guide", "faq"};
  c.paths.push_back("/");
  while (static_cast<int>(c.paths.size()) < paths) {
    const uint64_t kind = r.Below(100);
    const char* w = words[r.Below(std::size(words))];
    const uint64_t id = r.Below(100000);
    if (kind < 40) {
      const char* ext[] = {".js", ".css", ".png", ".jpg", ".woff2"};
      c.paths.push_back(fmt::format("/static/{}/{:x}{}", w, id, ext[r.Below(5)]));
    } else if (kind < 75) {
      c.paths.push_back(fmt::format("/{}/{}-{}", w, w, id));
    } else if (kind < 85) {
      c.paths.push_back(fmt::format("/{}/{}.html", w, id));
    } else {
      c.paths.push_back(fmt::format("/search?q={}&page={}", w, 1 + r.Below(5)));
    }
  }
  c.referers = {"", "https://www.google.com/", "https://www.baidu.com/s?wd=kestrovan",
                "https://example.com/blog/", "https://news.ycombinator.com/"};
  Zipf client_pick(static_cast<size_t>(ips), 0.9);
  Zipf path_pick(static_cast<size_t>(paths), 1.0);
  c.events.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Event e;
    e.client = static_cast<uint32_t>(client_pick.Sample(r));
    // One request in ten comes with another agent (shared addresses, apps).
    e.ua = r.Below(10) == 0 ? static_cast<uint32_t>(r.Below(std::size(kBrowsers)))
                            : c.clients[e.client].ua;
    e.path = static_cast<uint32_t>(path_pick.Sample(r));
    e.referer = r.Below(3) == 0 ? static_cast<uint32_t>(1 + r.Below(4)) : 0;
    const uint64_t s = r.Below(1000);
    e.status = s < 860 ? 200 : s < 920 ? 304 : s < 960 ? 404 : s < 980 ? 301 : s < 990 ? 499 : 502;
    // Spread over the day in order, with one request in a hundred late.
    e.t = kDayStart + static_cast<int64_t>(i * 86000 / n);
    if (r.Below(100) == 0) e.t = std::max(kDayStart, e.t - static_cast<int64_t>(r.Below(90)));
    e.sent = static_cast<int64_t>(200 + r.Below(50000));
    e.take = r.Below(50) == 0 ? 1.0 + r.Unit() : r.Unit() * 0.2;
    c.events.push_back(e);
  }
  return c;
}

// Assigns the request into a reused record, as a parser does.
void Fill(AccessRecord& rec, const Corpus& c, const Event& e) {
  const Client& cl = c.clients[e.client];
  const std::string& uri = c.paths[e.path];
  rec.remote_addr = cl.ip;
  rec.real_ip = cl.ip;
  rec.method = "GET";
  rec.uri = uri;
  const size_t q = uri.find('?');
  rec.path.assign(uri, 0, q);
  if (q != std::string::npos) {
    rec.query.assign(uri, q + 1);
  } else {
    rec.query.clear();
  }
  rec.status = e.status;
  rec.resp_bytes = rec.sent_bytes = e.sent;
  rec.req_bytes = 420;
  rec.take_time = e.take;
  rec.referer = c.referers[e.referer];
  rec.user_agent = c.agents[e.ua];
  rec.time = e.t;
}

struct Env {
  Env() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  kestrovan::filter::Rules rules = kestrovan::filter::Rules::New();
  kestrovan::spider::Matcher matcher{kestrovan::spider::BuiltinDefs()};
};
Env& TheEnv() {
  static Env env;
  return env;
}
const Corpus& Day() {
  static const Corpus kDay = MakeCorpus(1'000'000, 5000, 2000, 7);
  return kDay;
}
// A larger site's day: 100,000 clients and 50,000 URIs, whose tables outgrow
// the processor's caches.
const Corpus& BigDay() {
  static const Corpus kBigDay = MakeCorpus(1'000'000, 100'000, 50'000, 11);
  return kBigDay;
}

void BM_Fill(benchmark::State& state) {
  const Corpus& c = Day();
  AccessRecord rec;
  size_t i = 0;
  for (auto _ : state) {
    Fill(rec, c, c.events[i]);
    benchmark::DoNotOptimize(rec);
    if (++i == c.events.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fill);

void BM_ClassifyFeed(benchmark::State& state) {
  Env& env = TheEnv();
  const Corpus& c = Day();
  const bool flush = state.range(0) != 0;
  auto a =
      std::make_unique<Aggregator>(Aggregator::New(Config{.site_id = 1}, env.rules, env.matcher));
  AccessRecord rec;
  size_t i = 0;
  for (auto _ : state) {
    Fill(rec, c, c.events[i]);
    a->FeedClassified(rec, a->Classify(rec));
    if (flush && i % 5000 == 4999) benchmark::DoNotOptimize(a->Flush());
    if (++i == c.events.size()) {
      // A new day's aggregator for the next pass over the corpus.
      state.PauseTiming();
      i = 0;
      a = std::make_unique<Aggregator>(
          Aggregator::New(Config{.site_id = 1}, env.rules, env.matcher));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyFeed)->Arg(1)->Arg(0)->ArgName("flush_every_5000");

// As BM_ClassifyFeed (flushing every 5,000), but records are filled in
// batches of range(0) and each record's table slots are prefetched before the
// batch is classified and fed; 1 is the record-at-a-time path. range(1) 1:
// the larger site's day. range(2) 1: the whole batch is classified before
// any of it is fed (Classify starts loading the unique sets' slots).
void BM_ClassifyFeedBatch(benchmark::State& state) {
  Env& env = TheEnv();
  const Corpus& c = state.range(1) != 0 ? BigDay() : Day();
  const size_t batch = static_cast<size_t>(state.range(0));
  auto a =
      std::make_unique<Aggregator>(Aggregator::New(Config{.site_id = 1}, env.rules, env.matcher));
  const bool classify_ahead = state.range(2) != 0;
  std::vector<AccessRecord> recs(batch);
  std::vector<kestrovan::agg::Classified> cls(batch);
  size_t i = 0, fed = 0;
  for (auto _ : state) {
    const size_t n = std::min(batch, c.events.size() - i);
    for (size_t k = 0; k < n; ++k) Fill(recs[k], c, c.events[i + k]);
    if (batch > 1)
      for (size_t k = 0; k < n; ++k) a->Prefetch(recs[k]);
    if (classify_ahead)
      for (size_t k = 0; k < n; ++k) cls[k] = a->Classify(recs[k]);
    for (size_t k = 0; k < n; ++k) {
      a->FeedClassified(recs[k], classify_ahead ? cls[k] : a->Classify(recs[k]));
      if (++fed % 5000 == 0) benchmark::DoNotOptimize(a->Flush());
    }
    i += n;
    if (i == c.events.size()) {
      state.PauseTiming();
      i = 0;
      a = std::make_unique<Aggregator>(
          Aggregator::New(Config{.site_id = 1}, env.rules, env.matcher));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(fed));
}
BENCHMARK(BM_ClassifyFeedBatch)
    ->ArgsProduct({{1, 8, 16, 32}, {0, 1}, {0, 1}})
    ->ArgNames({"batch", "big", "classify_ahead"});

void BM_FlushBusyDay(benchmark::State& state) {
  Env& env = TheEnv();
  const Corpus& c = Day();
  size_t minutes = 0, uris = 0, ips = 0, sessions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto a =
        std::make_unique<Aggregator>(Aggregator::New(Config{.site_id = 1}, env.rules, env.matcher));
    AccessRecord rec;
    for (const Event& e : c.events) {
      Fill(rec, c, e);
      a->FeedClassified(rec, a->Classify(rec));
    }
    state.ResumeTiming();
    kestrovan::agg::Snapshot s = a->Flush();
    state.PauseTiming();
    minutes = s.minutes.size();
    uris = s.uris.size();
    ips = s.ips.size();
    sessions = s.sessions.size();
    s = {};
    a.reset();
    state.ResumeTiming();
  }
  state.counters["minutes"] = static_cast<double>(minutes);
  state.counters["uris"] = static_cast<double>(uris);
  state.counters["ips"] = static_cast<double>(ips);
  state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_FlushBusyDay)->Iterations(3)->Unit(benchmark::kMillisecond);

// Bytes handed out by malloc: small blocks plus the large ones it maps
// separately (big hash tables).
size_t HeapInUse() {
  malloc_trim(0);
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Feeds `n` requests made by `make(i)` into a fresh aggregator (flushing
// every 5,000 as the agent does) and reports the heap it holds per request.
template <class Make>
double BytesPer(size_t n, Make make) {
  Env& env = TheEnv();
  const size_t before = HeapInUse();
  auto a =
      std::make_unique<Aggregator>(Aggregator::New(Config{.site_id = 1}, env.rules, env.matcher));
  AccessRecord rec;
  for (size_t i = 0; i < n; ++i) {
    make(rec, i);
    a->FeedClassified(rec, a->Classify(rec));
    if (i % 5000 == 4999) benchmark::DoNotOptimize(a->Flush());
  }
  benchmark::DoNotOptimize(a->Flush());
  const size_t after = HeapInUse();
  return static_cast<double>(after - before) / static_cast<double>(n);
}

void BasicRecord(AccessRecord& rec, int64_t t) {
  rec.method = "GET";
  rec.status = 200;
  rec.resp_bytes = 5000;
  rec.req_bytes = 400;
  rec.take_time = 0.05;
  rec.user_agent = kBrowsers[0];
  rec.time = t;
}

// A distinct client that views one page: its IP entry, its session, and its
// place in the day's and the page's unique sets.
void BM_MemoryPerIP(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  double per = 0;
  for (auto _ : state) {
    per = BytesPer(n, [](AccessRecord& rec, size_t i) {
      BasicRecord(rec, kDayStart + static_cast<int64_t>(i / 10));
      rec.remote_addr = rec.real_ip =
          fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
      rec.uri = rec.path = "/news/today";
    });
  }
  state.counters["bytes_per_ip"] = per;
}
BENCHMARK(BM_MemoryPerIP)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A distinct page URI, requested by one of 100 clients.
void BM_MemoryPerURI(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  double per = 0;
  for (auto _ : state) {
    per = BytesPer(n, [](AccessRecord& rec, size_t i) {
      BasicRecord(rec, kDayStart + static_cast<int64_t>(i / 10));
      rec.remote_addr = rec.real_ip = fmt::format("10.0.0.{}", i % 100);
      rec.uri = rec.path = fmt::format("/blog/post-{}", i);
    });
  }
  state.counters["bytes_per_uri"] = per;
}
BENCHMARK(BM_MemoryPerURI)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The heap of the realistic day corpus after feeding all of it.
void BM_MemoryRealisticDay(benchmark::State& state) {
  const Corpus& c = Day();
  double per = 0;
  for (auto _ : state) {
    per =
        BytesPer(c.events.size(), [&c](AccessRecord& rec, size_t i) { Fill(rec, c, c.events[i]); });
  }
  state.counters["total_MB"] = per * static_cast<double>(c.events.size()) / 1e6;
}
BENCHMARK(BM_MemoryRealisticDay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
