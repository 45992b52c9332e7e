// replay: read whole log files once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "agent/pipeline.h"
#include "agent/replay.h"
#include "agent/retention.h"
#include "base/json_text.h"
#include "cli/commands.h"
#include "cli/ingest_setup.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, ReplaySettings& s) {
  DeclareIngestFlags(fs, s, "按域名分流到不同站点（多站点采集时开启）");
  fs.String(&s.detail_dir, "detail-dir", s.detail_dir, "明细库目录（默认与主库同目录）");
  fs.String(&s.mode, "mode", s.mode, "解析模式 auto|json|combined");
  fs.Int64(&s.mem_mb, "mem", s.mem_mb, "内存硬上限（MB，0=不限制）");
  fs.Bool(&s.json, "json", s.json, "以 JSON 输出汇总（便于对账脚本比对）");
}

std::optional<int> ParseReplay(std::span<const std::string> args, ReplaySettings& s) {
  FlagSet fs("replay");
  DeclareFlags(fs, s);
  return ParseIngestArgs(fs, args, s, s.files, /*files_required=*/true);
}

// ---- The command ----

namespace {

// Lines per site between flushes of a replay. A replay is a bulk load of
// history: each flush costs SQLite upserts for every URI, IP, session and
// referer touched since the previous one (a few microseconds each), so the
// 5,000-line rule of live ingestion would spend more time writing than
// parsing. Sites are still flushed every FlushInterval, at a day change and at
// the end, and this many buffered detail rows stay a few tens of megabytes.
constexpr int kReplayFlushEvery = 200000;

// A live progress line on a terminal: bytes read of the file and the line
// rate, redrawn at most a few times a second and cleared before other output.
class ProgressLine {
 public:
  explicit ProgressLine(const agent::Agent& a)
      : agent_(a), enabled_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}

  void Update(const std::string& path, int64_t read, int64_t size) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double rate = secs > 0 ? static_cast<double>(agent_.LinesCount()) / secs : 0;
    fmt::print(stderr, "\r\033[K  {} {:.1f}/{:.1f} MB，{:.0f} 行/秒", path, read / 1048576.0,
               size / 1048576.0, rate);
    shown_ = true;
  }
  void Clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const agent::Agent& agent_;
  const bool enabled_;
  const Clock::time_point start_;
  Clock::time_point last_{};
  bool shown_ = false;
};

std::string summaryJSON(const ReplaySettings& s, const std::map<std::string, int64_t>& st,
                        double elapsed, double rate) {
  // Keys in alphabetical order, two-space indentation, as a JSON encoder
  // would print the summary record.
  std::string out = "{\n  \"bytes\": ";
  text::AppendJSONInt(out, st.at("bytes"));
  out += ",\n  \"elapsed_s\": ";
  text::AppendJSONNumber(out, elapsed);
  out += ",\n  \"failed\": ";
  text::AppendJSONInt(out, st.at("failed"));
  out += ",\n  \"files\": [";
  for (size_t i = 0; i < s.files.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    text::AppendJSONString(out, s.files[i]);
  }
  out += s.files.empty() ? "]" : "\n  ]";
  out += ",\n  \"lines\": ";
  text::AppendJSONInt(out, st.at("lines"));
  out += ",\n  \"parsed\": ";
  text::AppendJSONInt(out, st.at("parsed"));
  out += ",\n  \"rate_per_s\": ";
  text::AppendJSONNumber(out, rate);
  out += ",\n  \"site\": ";
  text::AppendJSONString(out, s.site);
  out += "\n}\n";
  return out;
}

int runReplay(const ReplaySettings& s) {
  // Every file is checked before the database is touched: a replay that
  // stored some files and then failed would count them twice when run again.
  if (Status st = agent::CheckReadable(s.files); !st) {
    fmt::print(stderr, "回放失败: {}\n", st.error().message);
    return 1;
  }
  agent::Config cfg = AgentConfig(s);
  if (!s.detail_dir.empty()) cfg.detail_dir = s.detail_dir;
  cfg.parse_mode = s.mode;
  cfg.memory_limit = s.mem_mb * 1048576;
  cfg.flush_every = kReplayFlushEvery;
  cfg.wait_for_writer = true;  // snapshots cut at the same lines, whatever the writer's speed
  auto agent = NewAgent(std::move(cfg));
  if (!agent) return 1;
  InstallSpiderVerifier(*agent, s);
  // Only when asked, and only before reading: a replay of old logs must not
  // delete the files it is about to write.
  if (s.keep_days > 0) agent::SweepExpiredDetail(*agent, {.keep_days = s.keep_days});

  const auto start = std::chrono::steady_clock::now();
  ProgressLine progress(*agent);
  // The pipeline runs three stages at once: the reading thread parses, a
  // second one aggregates and the agent's writer stores. It is used only
  // when each can have a processor of its own. With fewer, every record's
  // move from one core's cache to the other's costs a sixth to a half more
  // CPU time: on two idle cores a 2M-line replay gained at most a sixth of
  // its wall time, and lost as much once anything else ran (on one core,
  // about a tenth more CPU time), so lines go straight to the agent there.
  std::optional<agent::ParsePipeline> pipeline;
  if (agent::UsableCPUs() >= 3) pipeline.emplace(*agent, agent->config().parse_mode);
  agent::LineSink& sink = pipeline ? static_cast<agent::LineSink&>(*pipeline) : *agent;
  Status st = agent::Replay(
      sink, s.files,
      [&](int64_t lines) {
        progress.Clear();
        fmt::print(stderr, "  已处理 {} 行...\n", lines);
      },
      [&](const std::string& path, int64_t read, int64_t size) {
        progress.Update(path, read, size);
      });
  progress.Clear();
  if (!st) {
    fmt::print(stderr, "回放失败: {}\n", st.error().message);
    return 1;
  }

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto stats = agent->Stats();
  const double rate = elapsed > 0 ? static_cast<double>(stats.at("lines")) / elapsed : 0;
  if (s.json) {
    std::fputs(summaryJSON(s, stats, elapsed, rate).c_str(), stdout);
  } else {
    fmt::print("回放完成：{} 行（解析成功 {}，失败 {}），耗时 {:.1f}s（{:.0f} 行/秒）\n",
               stats.at("lines"), stats.at("parsed"), stats.at("failed"), elapsed, rate);
  }
  return 0;
}

}  // namespace

int cmdReplay(std::span<const std::string> args) {
  ReplaySettings s;
  if (auto status = ParseReplay(args, s)) return *status;
  return runReplay(s);
}

}  // namespace kestrovan::cli
