// tail: follow growing log files until stopped, remembering positions.
#include <cstdio>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/offsets.h"
#include "agent/retention.h"
#include "agent/tail.h"
#include "base/fs.h"
#include "cli/commands.h"
#include "cli/ingest_setup.h"
#include "daemon/notify.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, TailSettings& s) {
  DeclareIngestFlags(fs, s);
  fs.String(&s.offset, "offset", s.offset, "位点文件路径");
}

std::optional<int> ParseTail(std::span<const std::string> args, TailSettings& s) {
  FlagSet fs("tail");
  DeclareFlags(fs, s);
  return ParseIngestArgs(fs, args, s, s.files, /*files_required=*/true);
}

// ---- The command ----

namespace {

// The key of a followed file in the offsets: its absolute path, so that one
// file has one position however it is named on the command line.
std::string positionKey(const std::string& path) {
  return std::filesystem::path(fs::Absolute(path)).lexically_normal().string();
}

// Gives the entry of `key` to the file when the offsets only know it under
// another name of the same path (as typed by an earlier run, relative or not
// normalised). The inode kept in the entry still decides whether it is used.
void adoptEntry(agent::TailOffsets& offsets, const std::string& key) {
  if (offsets.Get(key)) return;
  for (const auto& [name, info] : offsets.Entries()) {
    if (name != key && positionKey(name) == key) {
      offsets.Rename(name, key);
      return;
    }
  }
}

int runTail(const TailSettings& s) {
  const std::string offsets_path =
      s.offset.empty() ? fs::Join(fs::DirOf(s.db), "offsets.json") : s.offset;
  auto offsets = agent::LoadOffsets(offsets_path);
  if (!offsets) {
    fmt::print(stderr, "读位点失败: {}\n", offsets.error().message);
    return 1;
  }

  agent::StopSignal stop;
  agent::SignalWatcher watcher(stop);
  fmt::print("跟踪 {} 个日志文件（位点 {}）\n", s.files.size(), offsets_path);
  std::fflush(stdout);

  // One follower per file, all feeding one agent. With an agent per file,
  // files of one site would each keep their own running day totals, and the
  // day row, which keeps the larger value, would show only one file's share.
  // A shared agent also lets a follower's flush store every follower's lines,
  // so the positions it saves are all covered by stored data.
  auto shared = NewAgent(AgentConfig(s));
  if (!shared) return 1;
  InstallSpiderVerifier(*shared, s);
  // Expired detail files go before the first line is read, then at each
  // change of the date. Started after the signal watcher, like every thread.
  agent::Retention retention(*shared, {.keep_days = s.keep_days, .say = PrintNotice});
  std::vector<std::thread> followers;
  // Followers still running; when the last one ends on an error there is
  // nothing left to follow and the command ends with status 1.
  std::atomic<int> alive{static_cast<int>(s.files.size())};
  std::atomic<bool> none_left{false};
  for (const std::string& path : s.files) {
    const std::string key = positionKey(path);
    adoptEntry(**offsets, key);
    followers.emplace_back([&stop, &offsets, &alive, &none_left, path, key, sink = shared.get()] {
      Status st = agent::Tail(*sink, key, **offsets, stop, {.say = PrintNotice});
      if (!st) fmt::print(stderr, "跟踪 {} 失败: {}\n", path, st.error().message);
      if (alive.fetch_sub(1) == 1 && !st && !stop.Fired()) {
        none_left = true;
        stop.Fire();
      }
    });
  }

  daemon::NotifyReady(fmt::format("跟踪 {} 个日志文件", s.files.size()));
  stop.Wait();
  daemon::NotifyStopping();
  // Every follower flushes before it saves its position; waiting for them
  // means the final save never records a position ahead of stored data.
  for (auto& t : followers) t.join();
  retention.Stop();
  // Nothing is ingested any more: these positions are exactly what the last
  // flush has to store. They are saved only when it did; otherwise the file
  // keeps the last positions whose lines are stored, and the next start reads
  // the rest again instead of skipping it for good.
  const auto positions = (*offsets)->Entries();
  Status flushed = shared->Flush();
  if (flushed) (void)shared->SavePositions(positions);
  (void)shared->Close();
  if (!flushed) {
    fmt::print(stderr,
               "退出：最后读到的日志行未能写入（{}），位点未保存，下次启动将重新读取这些行\n",
               flushed.error().message);
    return 1;
  }
  (void)(*offsets)->Save(positions);
  if (none_left) {
    fmt::print(stderr, "没有可跟踪的日志文件，退出\n");
    return 1;
  }
  fmt::print("退出（位点已保存）\n");
  return 0;
}

}  // namespace

int cmdTail(std::span<const std::string> args) {
  TailSettings s;
  if (auto status = ParseTail(args, s)) return *status;
  return runTail(s);
}

}  // namespace kestrovan::cli
