// StopSignal: the one-shot event that ends the long-running sources. It fires
// once (later Fire calls change nothing) and wakes every thread waiting on it.
// Typically a SignalWatcher (below) fires it on SIGINT/SIGTERM; followers,
// listener threads and the command's main thread wait on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
  mutable std::mutex mu_;               // guards the transition of fired_ for cv_ waiters
  mutable std::condition_variable cv_;  // notified once, by the first Fire
  std::atomic<bool> fired_{false};      // written under mu_, readable without it
};

// Watches SIGINT and SIGTERM: the first of them fires `stop`; later ones
// change nothing. Construct it on the main thread before starting any other
// thread: it blocks both signals for the process so only the watcher sees
// them. The watcher thread ends when the object is destroyed; the signals
// stay blocked.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopSignal& stop);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  StopSignal& stop_;
  int sig_fd_ = -1;   // signalfd of SIGINT and SIGTERM
  int wake_fd_ = -1;  // eventfd that ends the watcher
  std::thread thread_;
};

}  // namespace kestrovan::agent
