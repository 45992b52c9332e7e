// Throughput of the two log-line parsers on realistic lines, one thread, one
// reused record (the agent's hot path). Run: build/bench/parse_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "parse/combined.h"
#include "parse/jsonlog.h"

namespace kestrovan::parse {
namespace {

const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/118.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/118.0",
    "Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/117.0.5938.153 Mobile Safari/537.36",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/118.0.0.0 Safari/537.36 Edg/118.0.2088.46",
};
const char* const kTargets[] = {
    "/", "/index.html", "/static/js/app.3f9c2b.js", "/api/v1/items?page=2&size=20",
    "/blog/2023/10/why-we-log.html?utm_source=news&utm_medium=email", "/favicon.ico",
};

// nginx "main": combined plus the forwarded-for list.
std::vector<std::string> TextLines() {
  std::vector<std::string> lines;
  for (size_t i = 0; i < 64; ++i) {
    lines.push_back("203.0.113." + std::to_string(i % 200) + " - - [10/Oct/2023:13:55:" +
                    std::to_string(10 + i % 50) + " +0800] \"GET " + kTargets[i % 6] +
                    " HTTP/1.1\" 200 " + std::to_string(512 + 37 * i) +
                    " \"https://www.example.com/search?q=term\" \"" + kAgents[i % 6] +
                    "\" \"198.51.100." + std::to_string(i % 100) + ", 10.0.0.1\"");
  }
  return lines;
}

// As log_format ... escape=json writes it: every value a string, 21 keys.
std::vector<std::string> JSONLines() {
  std::vector<std::string> lines;
  for (size_t i = 0; i < 64; ++i) {
    lines.push_back(
        R"({"time_local":"10/Oct/2023:13:55:36 +0800","msec":"1696917336.)" +
        std::to_string(100 + i) + R"(","remote_addr":"203.0.113.)" + std::to_string(i % 200) +
        R"(","x_forwarded_for":"198.51.100.)" + std::to_string(i % 100) +
        R"(, 10.0.0.1","host":"www.example.com","method":"GET","uri":")" + kTargets[i % 6] +
        R"(","proto":"HTTP/1.1","status":"200","body_bytes_sent":")" +
        std::to_string(512 + 37 * i) + R"(","sent_bytes":")" + std::to_string(780 + 37 * i) +
        R"(","req_length":"431","take_time":"0.012","upstream_time":"0.010",)"
        R"("upstream_addr":"127.0.0.1:9000","referer":"https://www.example.com/search?q=term",)"
        R"("user_agent":")" + kAgents[i % 6] +
        R"(","https":"on","content_type":"","content_encoding":"gzip","cookie":"sid=a1b2c3d4e5"})");
  }
  return lines;
}

template <Status (*Parse)(std::string_view, model::AccessRecord&)>
void Run(benchmark::State& state, const std::vector<std::string>& lines) {
  model::AccessRecord r;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ & 63];
    bytes += l.size();
    auto st = Parse(l, r);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r.Time);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Combined(benchmark::State& state) {
  static const auto lines = TextLines();
  Run<Combined>(state, lines);
}
BENCHMARK(BM_Combined);

void BM_JSONLog(benchmark::State& state) {
  static const auto lines = JSONLines();
  Run<JSONLog>(state, lines);
}
BENCHMARK(BM_JSONLog);

void BM_Tokenize(benchmark::State& state) {
  static const auto lines = TextLines();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokenize(lines[i++ & 63]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Tokenize);

void BM_ParseTimeField(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseTimeField("[10/Oct/2023:13:55:36 +0800]"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseTimeField);

}  // namespace
}  // namespace kestrovan::parse

BENCHMARK_MAIN();
