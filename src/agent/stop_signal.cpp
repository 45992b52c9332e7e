#include "agent/stop_signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrovan::agent {

void StopSignal::Fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_.load(std::memory_order_relaxed); });
}

bool StopSignal::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return fired_.load(std::memory_order_relaxed); });
}

SignalWatcher::SignalWatcher(StopSignal& stop) : stop_(stop) {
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

}  // namespace kestrovan::agent
