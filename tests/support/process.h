// Running programs from tests: to completion (RunProcess), or in the
// background while the test talks to them (ChildProcess). Standard input is
// /dev/null; standard output and error are captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrovan::testing {

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

// A program running in the background. Its output is collected by a reader
// thread as it comes, so a test can wait for a readiness line instead of
// sleeping. The destructor kills a process that is still running.
class ChildProcess {
 public:
  // argv[0] is the program path. `env` entries ("NAME=value") are added to
  // the inherited environment. Null when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output (or, with `in_stderr`, standard error)
  // contains `needle`, the process ends, or `timeout` passes. True when found.
  bool WaitForOutput(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     bool in_stderr = false);
  // What the process has written so far to standard output (or, with
  // `in_stderr`, standard error).
  std::string Output(bool in_stderr = false);
  void Signal(int sig);
  pid_t pid() const { return pid_; }
  // Waits for the process to end and returns its status and all its output.
  ProcessResult Wait();

 private:
  ChildProcess() = default;
  void readLoop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool waited_ = false;
  std::thread reader_;
  std::mutex mu_;               // guards result_ and eof_
  std::condition_variable cv_;  // notified on new output and at end of output
  ProcessResult result_;
  bool eof_ = false;
};

// Runs a program to completion.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// Runs the kestrovan executable under test with the given arguments. `tail`
// and `listen` without a -dns or -verify-spider flag get a DNS server that
// never answers, so their crawler checks stay on the machine and call every
// crawler genuine (the StartKestrovan the same).
ProcessResult RunKestrovan(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});
// Starts the kestrovan executable under test in the background.
std::unique_ptr<ChildProcess> StartKestrovan(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env = {});

}  // namespace kestrovan::testing
