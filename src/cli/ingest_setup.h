// What the three ingest commands (replay, listen, tail) share: building the
// agent from their flags, and turning SIGINT
// and SIGTERM into a stop signal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/stop_signal.h"

namespace kestrovan::cli {

// Builds the agent's settings from the command's values; session settings
// stay at zero and so does the flush count unless given, so the agent's
// defaults apply. On failure prints "初始化失败: <error>" to standard error and
// returns null (exit status 1).
std::unique_ptr<agent::Agent> newAgent(const std::string& site, const std::string& db,
                                       const std::string& detail_dir, bool detail,
                                       const std::string& mode, double slow, int64_t mem_limit,
                                       bool route, int flush_every = 0);

// Watches SIGINT and SIGTERM: the first of them fires `stop`; later ones
// change nothing. Construct it on the main thread before starting any other
// thread: it blocks both signals for the process so only the watcher sees
// them. The watcher thread ends when the object is destroyed; the signals
// stay blocked.
class SignalWatcher {
 public:
  explicit SignalWatcher(agent::StopSignal& stop);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  agent::StopSignal& stop_;
  int sig_fd_ = -1;   // signalfd of SIGINT and SIGTERM
  int wake_fd_ = -1;  // eventfd that ends the watcher
  std::thread thread_;
};

}  // namespace kestrovan::cli
