#include "agent/stop_signal.h"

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

}  // namespace kestrovan::agent
