// The distribution's rsyslog as a child process of a test: in the
// foreground, as the test's user, with its configuration, work directory
// and pid file inside the test's temporary directory, and none of the
// machine's own inputs (no /dev/log, no kernel log). A test that needs it
// fails, rather than skips, on a machine without it (scripts/setup.sh
// --test installs rsyslog and rsyslog-openssl).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::testing {

inline constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

// Success when kRsyslogd can be run; otherwise says how to install it.
::testing::AssertionResult RsyslogInstalled();

// A UDP port on 127.0.0.1 that was free a moment ago (0 when none was found).
int FreeUDPPort();

class Rsyslog {
 public:
  // Starts rsyslogd with `config` (the configuration's body: modules,
  // inputs, rulesets, actions; the global work directory is set here) and
  // returns once it listens on every UDP port of `udp_ports`; null (and a
  // test failure) when it does not come up.
  static std::unique_ptr<Rsyslog> Start(const TempDir& dir, const std::string& config,
                                        const std::vector<int>& udp_ports);
  ~Rsyslog();
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  // SIGTERM: rsyslog ends, sending what its queues hold first; returns its
  // exit status and output.
  ProcessResult Stop();

 private:
  explicit Rsyslog(std::unique_ptr<ChildProcess> proc) : proc_(std::move(proc)) {}
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace kestrovan::testing
