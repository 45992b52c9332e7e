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
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/116.0.0.0 Mobile Safari/537.36 MicroMessenger/8.0.40.2420(0x28002837) WeChat/arm64",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "CriOS/118.0.5993.69 Mobile/15E148 Safari/604.1",
    "curl/8.4.0",
};
const char* const kTargets[] = {
    "/",
    "/index.html",
    "/static/js/app.3f9c2b.js",
    "/api/v1/items?page=2&size=20",
    "/blog/2023/10/why-we-log.html?utm_source=news&utm_medium=email",
    "/favicon.ico",
    "/static/css/main.8a7d.css",
    "/products/12345",
    "/search?q=web+analytics&lang=zh-CN",
    "/images/banner-1920x600.webp",
    "/robots.txt",
    "/wp-login.php",
};
const char* const kReferers[] = {"-", "https://www.example.com/", "https://www.google.com/",
                                 "https://www.example.com/products/12345?ref=home"};
const int kStatuses[] = {200, 200, 200, 200, 200, 304, 301, 404, 200, 206, 500, 200};

// A varied set of lines (different lengths, fields and branches taken), so the
// figures are not those of one line the branch predictor has learnt by heart.
constexpr size_t kLines = 4096;

struct Mix {
  uint64_t s = 42;
  size_t Below(size_t n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(s >> 33) % n;
  }
  std::string IP() {
    if (Below(10) == 0)
      return "2001:db8:" + std::to_string(Below(65536)) + "::" + std::to_string(Below(999));
    return std::to_string(1 + Below(223)) + "." + std::to_string(Below(256)) + "." +
           std::to_string(Below(256)) + "." + std::to_string(Below(256));
  }
};

// nginx "main": combined plus the forwarded-for list (a dash or a list).
std::vector<std::string> TextLines() {
  Mix m;
  std::vector<std::string> lines;
  for (size_t i = 0; i < kLines; ++i) {
    std::string xff = m.Below(5) == 0 ? m.IP() + ", 10.0.0.1" : "-";
    lines.push_back(m.IP() + " - - [10/Oct/2023:" + std::to_string(10 + m.Below(14)) + ":" +
                    std::to_string(10 + m.Below(50)) + ":" + std::to_string(10 + m.Below(50)) +
                    " +0800] \"GET " + kTargets[m.Below(12)] + " HTTP/1.1\" " +
                    std::to_string(kStatuses[m.Below(12)]) + " " + std::to_string(m.Below(90000)) +
                    " \"" + kReferers[m.Below(4)] + "\" \"" + kAgents[m.Below(10)] + "\" \"" + xff +
                    "\"");
  }
  return lines;
}

// As log_format ... escape=json writes it: every value a string, 21 keys.
std::vector<std::string> JSONLines() {
  Mix m;
  std::vector<std::string> lines;
  for (size_t i = 0; i < kLines; ++i) {
    const size_t body = m.Below(90000);
    lines.push_back(
        R"({"time_local":"10/Oct/2023:13:55:36 +0800","msec":"1696917336.)" +
        std::to_string(100 + m.Below(900)) + R"(","remote_addr":")" + m.IP() +
        R"(","x_forwarded_for":")" + (m.Below(5) == 0 ? m.IP() + ", 10.0.0.1" : "") +
        R"(","host":"www.example.com","method":"GET","uri":")" + kTargets[m.Below(12)] +
        R"(","proto":"HTTP/1.1","status":")" + std::to_string(kStatuses[m.Below(12)]) +
        R"(","body_bytes_sent":")" + std::to_string(body) + R"(","sent_bytes":")" +
        std::to_string(body + 250) + R"(","req_length":")" + std::to_string(300 + m.Below(900)) +
        R"(","take_time":"0.0)" + std::to_string(10 + m.Below(90)) + R"(","upstream_time":"0.0)" +
        std::to_string(10 + m.Below(90)) + R"(","upstream_addr":"127.0.0.1:9000","referer":")" +
        kReferers[m.Below(4)] + R"(","user_agent":")" + kAgents[m.Below(10)] +
        R"(","https":"on","content_type":"","content_encoding":"gzip","cookie":"sid=a1b2c3d4e5"})");
  }
  return lines;
}

// `lines`: the first n lines of the sample (all by default).
template <Status (*Parse)(std::string_view, model::AccessRecord&)>
void Run(benchmark::State& state, const std::vector<std::string>& lines, size_t n = kLines) {
  model::AccessRecord r;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ % n];
    bytes += l.size();
    auto st = Parse(l, r);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r.time);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Combined(benchmark::State& state) {
  static const auto kSample = TextLines();
  Run<Combined>(state, kSample);
}
BENCHMARK(BM_Combined);

void BM_JSONLog(benchmark::State& state) {
  static const auto kSample = JSONLines();
  Run<JSONLog>(state, kSample);
}
BENCHMARK(BM_JSONLog);

// Lines already in the cache, as in replay, where the reading thread has just
// looked for the line's end: 256 lines (about 150 KB) fit in L2.
void BM_JSONLogHot(benchmark::State& state) {
  static const auto kSample = JSONLines();
  Run<JSONLog>(state, kSample, 256);
}
BENCHMARK(BM_JSONLogHot);

// The same lines with escapes in the user agent (decoded on the quick path).
void BM_JSONLogEscaped(benchmark::State& state) {
  static const auto kSample = [] {
    auto v = JSONLines();
    for (auto& l : v) l.insert(l.find(R"("user_agent":")") + 14, R"(\"x\" \u00e9 )");
    return v;
  }();
  Run<JSONLog>(state, kSample);
}
BENCHMARK(BM_JSONLogEscaped);

// Lines the quick path leaves to the full decoder (a nested value).
void BM_JSONLogNested(benchmark::State& state) {
  static const auto kSample = [] {
    auto v = JSONLines();
    for (auto& l : v) l.insert(1, R"("geo":{"cc":"CN","asn":[4134]},)");
    return v;
  }();
  Run<JSONLog>(state, kSample);
}
BENCHMARK(BM_JSONLogNested);

void BM_Tokenize(benchmark::State& state) {
  static const auto kSample = TextLines();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokenize(kSample[i++ % kLines]));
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
