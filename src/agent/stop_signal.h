// StopSignal: the one-shot event that ends the long-running sources. It fires
// once (later Fire calls change nothing) and wakes every thread waiting on it.
// Typically a signal-watcher thread fires it on SIGINT/SIGTERM; followers,
// listener threads and the command's main thread wait on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrovan::agent {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Fires the signal and wakes all waiters. Idempotent; safe from any thread
  // (but not from an asynchronous signal handler: it takes a mutex).
  void Fire();
  // Whether the signal has fired. Lock-free.
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Blocks until the signal fires (returns at once when it already has).
  void Wait() const;
  // Blocks until the signal fires or `timeout` passes; returns whether it fired.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mu_;                // guards the transition of fired_ for cv_ waiters
  mutable std::condition_variable cv_;   // notified once, by the first Fire
  std::atomic<bool> fired_{false};       // written under mu_, readable without it
};

}  // namespace kestrovan::agent
