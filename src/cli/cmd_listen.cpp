// listen: receive log lines on a unix datagram socket and/or the network
// (cli/listen_net.h) until stopped.
#include <cstdio>

#include <fmt/format.h>

#include "agent/listen.h"
#include "agent/retention.h"
#include "cli/commands.h"
#include "cli/ingest_setup.h"
#include "daemon/notify.h"

namespace kestrovan::cli {

// ---- Flags and usage rules ----

void DeclareFlags(FlagSet& fs, ListenSettings& s) {
  DeclareIngestFlags(fs, s);
  fs.String(&s.sock, "sock", s.sock, "Unix socket 路径");
  fs.Int64(&s.mem_mb, "mem", s.mem_mb, "内存硬上限（MB）");
  DeclareNetFlags(fs, s.net);
}

std::optional<int> ParseListen(std::span<const std::string> args, ListenSettings& s) {
  FlagSet fs("listen");
  DeclareFlags(fs, s);
  if (auto status = ParseIngestArgs(fs, args, s, s.args, /*files_required=*/false)) return status;
  return ParseNetFlags(fs, s.net);
}

// ---- The command ----

namespace {

// nginx drops a log line when the socket's queue is full: a queue shallower
// than wanted is said at once, with the command that deepens it, rather
// than left to show as missing requests.
void reportQueue(const agent::DatagramQueueDepth& queue) {
  if (queue.left_raised) {
    fmt::print(stderr, "注意：net.unix.max_dgram_qlen 未能恢复为 {}，现为 {}\n", queue.system,
               agent::kWantedDatagramQueue);
  }
  if (queue.socket >= agent::kWantedDatagramQueue) return;
  const std::string depth = queue.socket > 0 ? fmt::format("{}", queue.socket) : "未知";
  fmt::print(stderr,
             "警告：socket 接收队列只有 {} 个数据报（net.unix.max_dgram_qlen），队列满时 nginx "
             "会直接丢弃日志行；无权限加深本 socket 的队列。请以 root 执行 `{}` 后重启 "
             "listen（写入 /etc/sysctl.d/ 下的文件可在重启后保持）\n",
             depth, agent::DatagramQueueCommand(agent::kWantedDatagramQueue));
}

int runListen(const ListenSettings& s) {
  agent::Config cfg = AgentConfig(s);
  cfg.memory_limit = s.mem_mb * 1048576;
  auto agent = NewAgent(std::move(cfg));
  if (!agent) return 1;

  agent::StopSignal stop;
  agent::SignalWatcher watcher(stop);
  InstallSpiderVerifier(*agent, s);
  // Expired detail files go before the first line is read, then at each
  // change of the date. Started after the signal watcher, like every thread.
  agent::Retention retention(*agent, {.keep_days = s.keep_days, .say = PrintNotice});
  fmt::print("监听 {}（站点 {}，库 {}）\n", ListenTargets(s.sock, s.net), s.site, s.db);
  std::fflush(stdout);
  Status st = RunListeners(s, *agent, stop, [&] {
    return agent::Listen(*agent, s.sock,
                         [](const std::string& path, const agent::DatagramQueueDepth& queue) {
                           reportQueue(queue);
                           fmt::print("已就绪：nginx 可推送日志到 unix:{}\n", path);
                           std::fflush(stdout);
                           daemon::NotifyReady(fmt::format("监听 unix:{}", path));
                         },
                         stop, {.say = PrintNotice});
  });
  daemon::NotifyStopping();
  if (!st) {
    fmt::print(stderr, "监听失败: {}\n", st.error().message);
    return 1;
  }
  const auto stats = agent->Stats();
  // Everything is flushed already; closing checkpoints the database cleanly.
  retention.Stop();
  (void)agent->Close();
  fmt::print("退出：收到 {} 行（解析成功 {}，失败 {}），站点数 {}\n", stats.at("lines"),
             stats.at("parsed"), stats.at("failed"), stats.at("sites"));
  return 0;
}

}  // namespace

int cmdListen(std::span<const std::string> args) {
  ListenSettings s;
  if (auto status = ParseListen(args, s)) return *status;
  return runListen(s);
}

}  // namespace kestrovan::cli
