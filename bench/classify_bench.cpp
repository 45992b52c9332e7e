// Per-request classifiers: page rules, crawler table, user-agent classes.
// The Plain variants are the straightforward form (lower-cased copy, one
// substring search per keyword) that the indexed forms must beat.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "filter/rules.h"
#include "spider/matcher.h"
#include "ua/ua.h"

namespace {

using namespace kestrovan;

// Built on first call and kept for the life of the process, so setup cost stays out of the timed
// loops. The benchmarks step through it with i++ % size, so each run sees the same mix: desktop,
// mobile and in-app browsers, two crawlers, a command-line client and another desktop browser.
const std::vector<std::string>& Agents() {
  static const std::vector<std::string> kAgents = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (Linux; Android 13; V2203A Build/TP1A.220624.014; wv) AppleWebKit/537.36 "
      "(KHTML, "
      "like Gecko) Version/4.0 Chrome/107.0.5304.141 Mobile Safari/537.36 MicroMessenger/8.0.33",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/17.1 Safari/605.1.15",
      "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
      "Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)",
      "curl/8.0",
      "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
  };
  return kAgents;
}

// Returns the first definition, in the order of defs, that has any non-empty key occurring in the
// lower-cased agent. An empty agent or "-" returns nullptr before any copy is made. Keys are
// compared exactly as stored against the lower-cased copy.
const spider::Def* PlainMatch(const std::vector<spider::Def>& defs, std::string_view ua) {
  if (ua.empty() || ua == "-") return nullptr;
  std::string lower = text::ToLower(ua);
  for (const auto& d : defs)
    for (const auto& k : d.ua_keys)
      if (!k.empty() && lower.find(k) != std::string::npos) return &d;
  return nullptr;
}

void BM_UAParse(benchmark::State& st) {
  const auto& a = Agents();
  size_t i = 0;
  // DoNotOptimize keeps the parse result alive so the call cannot be dropped as unused.
  for (auto _ : st) benchmark::DoNotOptimize(ua::Parse(a[i++ % a.size()]));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UAParse);

void BM_UAParsePlain(benchmark::State& st) {
  const auto& a = Agents();
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(ua::ParsePlain(a[i++ % a.size()]));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UAParsePlain);

void BM_SpiderMatch(benchmark::State& st) {
  // The matcher is built once, outside the loop, so only Match is timed and not the indexing of
  // the built-in definitions.
  spider::Matcher m(spider::BuiltinDefs());
  const auto& a = Agents();
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(m.Match(a[i++ % a.size()]));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SpiderMatch);

void BM_SpiderMatchPlain(benchmark::State& st) {
  const auto& defs = spider::BuiltinDefs();
  const auto& a = Agents();
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(PlainMatch(defs, a[i++ % a.size()]));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SpiderMatchPlain);

// Each iteration makes two calls: IsPage on the record and IsPageURI on its path. The per-item
// time therefore covers both calls, over a page, a static script, an API path and the favicon in
// turn.
void BM_IsPage(benchmark::State& st) {
  filter::Rules rules = filter::Rules::New();
  std::vector<model::AccessRecord> recs(4);
  const char* paths[] = {"/index.html", "/static/js/app.8f3a.js", "/api/v1/items/123",
                         "/favicon.ico"};
  // Only path is set; every other field of each record keeps its default value.
  for (size_t k = 0; k < recs.size(); ++k) recs[k].path = paths[k];
  size_t i = 0;
  for (auto _ : st) {
    const auto& r = recs[i++ % recs.size()];
    benchmark::DoNotOptimize(rules.IsPage(r));
    benchmark::DoNotOptimize(rules.IsPageURI(r.path));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_IsPage);

}  // namespace

BENCHMARK_MAIN();
