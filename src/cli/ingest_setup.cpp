#include "cli/ingest_setup.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include <fmt/format.h>

namespace kestrovan::cli {

std::unique_ptr<agent::Agent> newAgent(const std::string& site, const std::string& db,
                                       const std::string& detail_dir, bool detail,
                                       const std::string& mode, double slow, int64_t mem_limit,
                                       bool route, int flush_every) {
  agent::Config cfg;
  cfg.SiteName = site;
  cfg.StorePath = db;
  cfg.DetailDir = detail_dir;
  cfg.Detail = detail;
  cfg.SlowTime = slow;
  cfg.ParseMode = mode;
  cfg.MemoryLimit = mem_limit;
  cfg.RouteByHost = route;
  cfg.FlushEvery = flush_every;
  auto a = agent::Agent::New(std::move(cfg));
  if (!a) {
    fmt::print(stderr, "初始化失败: {}\n", a.error().message);
    return nullptr;
  }
  return std::move(*a);
}

SignalWatcher::SignalWatcher(agent::StopSignal& stop) : stop_(stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here and so in every thread started later: the signals are only
  // read from the signalfd. The first fires the stop signal; later ones stay
  // unread and change nothing.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sig_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] {
    pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[0].revents & POLLIN) stop_.Fire();
      return;
    }
  });
}

SignalWatcher::~SignalWatcher() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (sig_fd_ >= 0) close(sig_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

}  // namespace kestrovan::cli
