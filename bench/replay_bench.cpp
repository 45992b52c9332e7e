// File replay read throughput: a large access log read into a sink that does
// nothing but look at each line, so the figure is the source's own cost
// (reads, newline search, hand-over), plain and gzip.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/replay.h"

namespace {

using namespace kestrovan;

// Counts each line and its bytes and does nothing else, so the benchmark measures only the source;
// Flush and Close always succeed.
class NoopSink : public agent::LineSink {
 public:
  void IngestLine(std::string_view line) override {
    ++lines_;
    // Reading the size touches each line, and the total is kept alive through DoNotOptimize in
    // Run.
    bytes_ += static_cast<int64_t>(line.size());
  }
  Status Flush() override { return {}; }
  Status Close() override { return {}; }
  int64_t LinesCount() const override { return lines_; }
  std::chrono::milliseconds FlushInterval() const override { return std::chrono::seconds(2); }
  int64_t bytes() const { return bytes_; }

 private:
  int64_t lines_ = 0;
  int64_t bytes_ = 0;
};

constexpr int kLines = 800000;

// About 180 MB of combined-format lines with some variety in length.
std::string MakeLog() {
  std::string out;
  // Reserves about 230 bytes a line (800,000 × 230 = 184,000,000) so the buffer does not regrow
  // while formatting.
  out.reserve(kLines * 230);
  const char* agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
      "curl/8.0"};
  for (int i = 0; i < kLines; ++i) {
    // Every field is derived from i, so each run builds the same log; for example i = 61 gives
    // minute 1, second 1 and agent index 1.
    fmt::format_to(std::back_inserter(out),
                   "10.{}.{}.{} - - [15/Dec/2026:10:{:02}:{:02} +0800] \"GET /article/{}?page={} "
                   "HTTP/1.1\" 200 {} \"https://example.com/list/{}\" \"{}\" {:.3f}\n",
                   i % 256, (i / 7) % 256, (i / 13) % 256, (i / 60) % 60, i % 60, i % 2000, i % 9,
                   1000 + i % 50000, i % 300, agents[i % 3], (i % 1000) / 1000.0);
  }
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper, at
  // level 6.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sized by deflateBound, so a single deflate call with Z_FINISH can finish the whole stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The two test files, written once per process and removed at exit.
struct Files {
  // The process id in the name keeps runs made at the same time from sharing files.
  std::string plain = fmt::format("/tmp/kv-replay-bench-{}.log", ::getpid());
  std::string gz = plain + ".gz";
  int64_t plain_size = 0;
  Files() {
    const std::string log = MakeLog();
    plain_size = static_cast<int64_t>(log.size());
    Write(plain, log);
    Write(gz, Gzip(log));
  }
  ~Files() {
    std::remove(plain.c_str());
    std::remove(gz.c_str());
  }
  static void Write(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
};

const Files& TheFiles() {
  // Built on first use, outside any timed loop, and destroyed at exit, which removes both files.
  static const Files kFiles;
  return kFiles;
}

void Run(benchmark::State& state, const std::string& path) {
  const Files& files = TheFiles();
  int64_t lines = 0;
  for (auto _ : state) {
    // A fresh sink per iteration makes LinesCount that of one replay.
    NoopSink sink;
    auto st = agent::replayOne(sink, path);
    if (!st) state.SkipWithError(st.error().message.c_str());
    lines += sink.LinesCount();
    benchmark::DoNotOptimize(sink.bytes());
  }
  // Both cases report the uncompressed size, so the gzip figure is in log bytes per second.
  state.SetBytesProcessed(files.plain_size * state.iterations());
  state.SetItemsProcessed(lines);
}

void BM_ReplayPlain(benchmark::State& state) { Run(state, TheFiles().plain); }
void BM_ReplayGzip(benchmark::State& state) { Run(state, TheFiles().gz); }

// Wall-clock time, not the CPU time of the benchmark thread.
BENCHMARK(BM_ReplayPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplayGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
