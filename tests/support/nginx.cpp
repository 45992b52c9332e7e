#include "support/nginx.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace kestrovan::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The whole configuration. The worker runs as the test's user: nginx would
// switch a root master's worker to nobody, who cannot enter the temporary
// directory.
std::string conf(const std::string& dir, const std::string& http_body,
                 const NginxOptions& options) {
  return fmt::format(R"({user}pid {dir}/nginx.pid;
worker_processes {workers};
error_log {error_log};
events {{ worker_connections {connections}; }}
http {{
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
{body}
}}
)",
                     fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("dir", dir),
                     fmt::arg("workers", options.workers), fmt::arg("error_log", options.error_log),
                     fmt::arg("connections", options.worker_connections),
                     fmt::arg("body", http_body));
}

}  // namespace

::testing::AssertionResult NginxInstalled() {
  if (::access(kNginx, X_OK) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << kNginx << " is missing: these tests run the real nginx; install it with "
         << "scripts/setup.sh --test (Debian package nginx-light)";
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

Fetched Fetch(int port, const std::string& method, const std::string& target,
              const std::string& host, const std::string& headers) {
  Fetched f;
  const int fd = Dial(port);
  if (fd < 0) return f;
  const std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n",
                                      method, target, host, headers);
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head_end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos || got.size() < 12) return f;
  f.status = std::atoi(got.substr(9, 3).c_str());
  f.body_bytes = static_cast<int64_t>(got.size() - head_end - 4);
  return f;
}

std::unique_ptr<Nginx> Nginx::Start(const TempDir& dir, const HTTPBody& http_body,
                                    const NginxOptions& options) {
  // Another process may take the chosen port before nginx binds it: then
  // nginx stops with "Address already in use" and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    if (port == 0) break;
    const std::string path = dir.File("nginx.conf");
    WriteFile(path, conf(dir.path(), http_body(port), options));
    // Errors before the configuration is read go to standard error too.
    auto proc = ChildProcess::Start(
        {kNginx, "-p", dir.path(), "-c", path, "-e", "stderr", "-g", "daemon off;"});
    if (!proc) {
      ADD_FAILURE() << "cannot start " << kNginx;
      return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      if (const int fd = Dial(port); fd >= 0) {
        ::close(fd);
        return std::unique_ptr<Nginx>(new Nginx(std::move(proc), port));
      }
      // Waiting for nginx's own complaint doubles as the pause between
      // connection attempts; it returns at once when nginx gives up.
      if (proc->WaitForOutput("[emerg]", std::chrono::milliseconds(20), /*in_stderr=*/true)) break;
    }
    // A fast stop, which also ends a worker that may have started.
    proc->Signal(SIGTERM);
    const std::string err = proc->Wait().err;
    if (err.find("Address already in use") != std::string::npos) continue;
    ADD_FAILURE() << "nginx did not come up on 127.0.0.1:" << port << ":\n"
                  << err << ReadFile(dir.File("error.log"));
    return nullptr;
  }
  ADD_FAILURE() << "no free port for nginx";
  return nullptr;
}

Nginx::~Nginx() {
  if (proc_) Stop();
}

::testing::AssertionResult Nginx::ReopenLogs() {
  // The worker announces the reopen and completes it before it takes
  // another request.
  pid_t worker = 0;
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", proc_->pid()));
  if (!(children >> worker) || worker <= 0)
    return ::testing::AssertionFailure() << "no nginx worker";
  proc_->Signal(SIGUSR1);
  if (proc_->WaitForOutput(fmt::format("{0}#{0}: reopening logs", worker), std::chrono::seconds(10),
                           true))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "nginx worker " << worker << " did not reopen its logs";
}

ProcessResult Nginx::Stop() {
  proc_->Signal(SIGQUIT);
  auto r = proc_->Wait();
  proc_.reset();
  return r;
}

}  // namespace kestrovan::testing
