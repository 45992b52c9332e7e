/*
 * Runs rsyslogd under ChildProcess with a configuration written into the test's temporary
 * directory. It counts rsyslogd as started only once /proc shows it bound to every UDP port the
 * test names. Stop and the destructor end it with SIGTERM through the same ChildProcess.
 */
#include "support/rsyslog.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace kestrovan::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The local UDP ports of the sockets of the process `pid` that are bound
// on IPv4 (from /proc/<pid>/net/udp, which lists the sockets of its
// network namespace; good enough on a test machine).
std::set<int> boundUDPPorts(pid_t pid) {
  std::set<int> ports;
  std::ifstream f(fmt::format("/proc/{}/net/udp", pid));
  std::string line;
  std::getline(f, line);  // the heading
  while (std::getline(f, line)) {
    // "  12: 0100007F:1F90 00000000:0000 07 ...": the local address's port in hex.
    const size_t colon = line.find(':', line.find(':') + 1);
    if (colon == std::string::npos || colon + 5 > line.size()) continue;
    ports.insert(std::stoi(line.substr(colon + 1, 4), nullptr, 16));
  }
  return ports;
}

}  // namespace

::testing::AssertionResult RsyslogInstalled() {
  if (::access(kRsyslogd, X_OK) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << kRsyslogd << " is missing: these tests run the real rsyslog; install it with "
         << "scripts/setup.sh --test (Debian packages rsyslog and rsyslog-openssl)";
}

// Binding to port 0 lets the kernel choose; the socket is closed again, so another process may
// take the port before the test binds it. Any failure returns 0.
int FreeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::unique_ptr<Rsyslog> Rsyslog::Start(const TempDir& dir, const std::string& config,
                                        const std::vector<int>& udp_ports) {
  const std::string work = dir.File("rsyslog");
  std::filesystem::create_directories(work);
  const std::string conf = dir.File("rsyslog.conf");
  WriteFile(conf, fmt::format("global(workDirectory=\"{}\")\n{}\n", work, config));
  // -n keeps rsyslogd in the foreground as this child, so its output and exit status reach
  // ChildProcess.
  auto proc = ChildProcess::Start({kRsyslogd, "-n", "-f", conf, "-i", dir.File("rsyslog.pid")});
  if (!proc) {
    ADD_FAILURE() << "cannot start " << kRsyslogd;
    return nullptr;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    const std::set<int> bound = boundUDPPorts(proc->pid());
    bool all = true;
    // With no ports given, this holds at the first look.
    for (int p : udp_ports) all = all && bound.contains(p);
    if (all) return std::unique_ptr<Rsyslog>(new Rsyslog(std::move(proc)));
    // Waiting for rsyslog's own complaint doubles as the pause between looks.
    if (proc->WaitForOutput("error", std::chrono::milliseconds(20), /*in_stderr=*/true)) break;
  }
  // Reached on the 15-second deadline or on an error line; the process is stopped so its output
  // goes into the failure message.
  proc->Signal(SIGTERM);
  const ProcessResult r = proc->Wait();
  ADD_FAILURE() << "rsyslog did not come up:\n" << r.err << r.out;
  return nullptr;
}

Rsyslog::~Rsyslog() {
  if (proc_) Stop();
}

ProcessResult Rsyslog::Stop() {
  proc_->Signal(SIGTERM);
  auto r = proc_->Wait();
  // Once proc_ is reset the destructor does nothing, and Stop itself must not be called twice.
  proc_.reset();
  return r;
}

}  // namespace kestrovan::testing
