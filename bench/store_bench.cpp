// Store write costs on real SQLite files in a temporary directory:
//  - a busy flush of about 5,000 log lines into a day that is already stored
//    (most strings already in the dictionaries),
//  - the first flush of a whole day into a new database (every string new),
//  - detail rows, one transaction per batch.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace kestrovan::store {
namespace {

constexpr int kDate = 20240501;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = "/tmp/kestrovan-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string URI(int i) {
  return "/article/" + std::to_string(i) + "?page=" + std::to_string(i % 7);
}
std::string IP(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}
std::string UA(int i) {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0." +
         std::to_string(i) + " Safari/537.36";
}
std::string Referer(int i) { return "https://www.example" + std::to_string(i) + ".com/path"; }

struct Shape {
  int minutes, uris, ips, sessions, uas, referers, slow, missing;
  int offset;  // shifts which strings of the pools are used
};

agg::Snapshot MakeSnapshot(int64_t site, const Shape& sh, int round) {
  agg::Snapshot s;
  s.date = kDate;
  s.site_id = site;
  for (int i = 0; i < sh.minutes; ++i) {
    agg::MinuteDelta m;
    m.date = kDate;
    m.site_id = site;
    m.hour = i / 60 % 24;
    m.minute = i % 60;
    m.request = 40;
    m.page_req = 30;
    m.sent_bytes = 400000;
    m.sec_req = 5;
    m.take_sum = 1.5;
    m.take_count = 40;
    m.take_max = 0.4;
    m.status_200 = 38;
    m.status_404 = 2;
    m.ip_count = 20;
    m.uv_count = 22;
    s.minutes.push_back(m);
  }
  for (int i = 0; i < sh.uris; ++i) {
    s.uris.push_back({.uri = URI((i + sh.offset) % 2000),
                      .request = 3,
                      .page_req = 3,
                      .sent_bytes = 30000,
                      .take_sum = 0.1,
                      .take_max = 0.05,
                      .status_ok = 3,
                      .unique_ip = 2,
                      .last_time = 1714550000 + round});
  }
  for (int i = 0; i < sh.ips; ++i) {
    s.ips.push_back({.ip = IP((i + sh.offset) % 5000),
                     .request = 3,
                     .page_req = 2,
                     .sent_bytes = 30000,
                     .first_time = 1714550000,
                     .last_time = 1714550000 + round,
                     .ua_count = 1,
                     .uri_count = 2,
                     .ua = UA(i % 1000)});
  }
  for (int i = 0; i < sh.referers; ++i) s.referers.push_back({Referer(i), 4, 0, 40000});
  for (int code : {200, 206, 301, 302, 304, 404, 499, 500}) s.status.push_back({code, 50});
  for (const char* m : {"GET", "POST", "HEAD", "OPTIONS"}) s.methods.push_back({m, 100});
  for (int i = 0; i < 10; ++i) {
    agg::SpiderDimSnap sp{.spider_id = i + 1, .name = "bot" + std::to_string(i), .total = 100};
    sp.hours[10] = 100;
    s.spiders.push_back(sp);
  }
  for (int i = 0; i < sh.uas; ++i) s.uas.push_back({UA(i), 5});
  for (const char* b : {"Chrome", "Firefox", "Safari", "Edge", "Opera", "Other"}) {
    s.browsers.push_back({b, 100});
  }
  for (const char* o : {"Windows", "macOS", "Linux", "Android", "iOS", "Other"}) {
    s.oses.push_back({o, 100});
  }
  for (int i = 0; i < sh.sessions; ++i) {
    char key[33];
    snprintf(key, sizeof key, "%032x", i + sh.offset);
    s.sessions.push_back({.key = key,
                          .ip = IP((i + sh.offset) % 5000),
                          .ua = UA(i % 1000),
                          .date = kDate,
                          .start_time = 1714550000,
                          .end_time = 1714550000 + round,
                          .request = 3 + round,
                          .in_uri = URI(i % 2000),
                          .last_uri = URI((i + 1) % 2000),
                          .referer = Referer(i % 500),
                          .device = "pc",
                          .browser = "Chrome"});
  }
  for (int i = 0; i < sh.slow; ++i) {
    s.slow.push_back({.date = kDate,
                      .uri = URI(i),
                      .ip = IP(i),
                      .method = "GET",
                      .status = 200,
                      .take = 1.5 + i,
                      .time = 1714550000 + round});
  }
  for (int i = 0; i < sh.missing; ++i) {
    s.missing.push_back({.path = "/missing/" + std::to_string(i),
                         .count = 1,
                         .first_time = 1714550000,
                         .last_time = 1714550000 + round});
  }
  s.day_totals.request = 100000 + round;
  s.day_unique_ips = 5000;
  s.run_totals.request = 100000 + round;
  return s;
}

// A flush of about 5,000 log lines into a day that is already stored (most
// strings come from the caches; 50 new URIs per flush). Two shapes:
//  0 typical: 2 minute buckets, 400 URIs, 500 IPs and sessions, 150 user
//    agents, 60 referers, 10 slow rows, 20 missing paths (~1,600 upserts);
//  1 heavy: 2 minute buckets, 800 URIs, 1,500 IPs and sessions, 300 user
//    agents, 100 referers, 20 slow rows, 30 missing paths (~4,300 upserts).
void BM_WriteBusyFlush(benchmark::State& state) {
  BenchDir dir;
  auto st = Store::Open(dir.File("main.db"));
  if (!st) return state.SkipWithError(st.error().message.c_str());
  Store& store = **st;
  const int64_t site = *store.SiteID("bench.example");
  const Shape seed{1440, 2000, 5000, 5000, 1000, 500, 0, 0, 0};
  (void)store.Write(MakeSnapshot(site, seed, 0));
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const int off = (round * 997) % 5000;
    const Shape shape = state.range(0) == 0 ? Shape{2, 400, 500, 500, 150, 60, 10, 20, off}
                                            : Shape{2, 800, 1500, 1500, 300, 100, 20, 30, off};
    agg::Snapshot s = MakeSnapshot(site, shape, round);
    for (int i = 0; i < 50; ++i) {
      s.uris[i].uri = "/new/" + std::to_string(round) + "/" + std::to_string(i);
    }
    state.ResumeTiming();
    if (auto w = store.Write(s); !w) return state.SkipWithError(w.error().message.c_str());
    ++round;
  }
}
BENCHMARK(BM_WriteBusyFlush)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first flush of a whole day into a new database: 1,440 minutes, 2,000
// URIs, 5,000 IPs and sessions, 1,000 user agents, 500 referers, 200 slow
// rows, 300 missing paths; every string is new.
void BM_WriteFirstDayFlush(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    auto st = Store::Open(dir.File("main.db"));
    if (!st) return state.SkipWithError(st.error().message.c_str());
    const agg::Snapshot s = MakeSnapshot(1, {1440, 2000, 5000, 5000, 1000, 500, 200, 300, 0}, 0);
    state.ResumeTiming();
    if (auto w = (*st)->Write(s); !w) return state.SkipWithError(w.error().message.c_str());
    state.PauseTiming();
    st->reset();
    ++n;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteFirstDayFlush)->Unit(benchmark::kMillisecond);

// Detail rows in batches of state.range(0), one transaction per batch.
void BM_WriteDetail(benchmark::State& state) {
  BenchDir dir;
  auto st = Store::Open(dir.File("main.db"));
  if (!st) return state.SkipWithError(st.error().message.c_str());
  if (auto o = (*st)->OpenDetail(dir.File("detail"), kDate); !o) {
    return state.SkipWithError(o.error().message.c_str());
  }
  std::vector<DetailRow> rows(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < rows.size(); ++i) {
    DetailRow& r = rows[i];
    r.site_id = 1;
    r.ts = 1714550000 + static_cast<int64_t>(i / 100);
    r.ip_id = static_cast<int64_t>(i % 5000) + 1;
    r.uri_id = static_cast<int64_t>(i % 2000) + 1;
    r.referer_id = static_cast<int64_t>(i % 7);
    r.ua_id = static_cast<int64_t>(i % 1000) + 1;
    r.method_id = 1;
    r.status = 200;
    r.sent_bytes = 12345;
    r.recv_bytes = 456;
    r.take_ms = 12;
    r.is_page = true;
    r.device = "pc";
    r.browser = "Chrome";
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (DetailRow& r : rows) r.ts += 3600;  // time moves on, as in a live log
    state.ResumeTiming();
    if (auto w = (*st)->WriteDetail(rows); !w) {
      return state.SkipWithError(w.error().message.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteDetail)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrovan::store

BENCHMARK_MAIN();
