// Readiness for systemd: listen, tail and serve tell the manager on
// NOTIFY_SOCKET that they are ready (READY=1 with a status line) once they
// serve, and that they stop (STOPPING=1) when asked to; without the
// variable they run as ever. The manager is played by a unix datagram
// socket of the test.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::daemon {
namespace {

using testing::StartKestrovan;
using testing::TempDir;
using testing::WriteFile;

// The service manager's end of NOTIFY_SOCKET.
class Manager {
 public:
  explicit Manager(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Manager() { ::close(fd_); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  bool bound() const { return bound_; }

  // The next message, or "" when none comes within `timeout`.
  std::string Next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, CommandsSayReadyAndStopping) {
  TempDir dir;
  WriteFile(dir.File("a.log"), "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string status_start;  // the beginning of the STATUS= line
    bool stops;                // says STOPPING=1 on SIGTERM
  };
  const Case cases[] = {
      {"listen",
       {"listen", "-db", dir.File("l.db"), "-sock", dir.File("k.sock")},
       "监听 unix:" + dir.File("k.sock"),
       true},
      {"tail",
       {"tail", "-db", dir.File("t.db"), "-offset", dir.File("o.json"), dir.File("a.log")},
       "跟踪 1 个日志文件",
       true},
      {"serve",
       {"serve", "-db", dir.File("s.db"), "-addr", "127.0.0.1:0"},
       "Web 界面监听 127.0.0.1:",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sock = dir.File(std::string("notify-") + c.name);
    Manager manager(sock);
    ASSERT_TRUE(manager.bound());
    auto child = StartKestrovan(c.args, {"NOTIFY_SOCKET=" + sock});
    ASSERT_TRUE(child);
    const std::string ready = manager.Next();
    EXPECT_TRUE(ready.starts_with("READY=1\nSTATUS=" + c.status_start)) << ready;
    child->Signal(SIGTERM);
    // The ingest commands flush before they exit and say so; serve just ends.
    if (c.stops) EXPECT_EQ(manager.Next(), "STOPPING=1");
    auto r = child->Wait();
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 128 + SIGTERM) << r.err;
  }
}

}  // namespace
}  // namespace kestrovan::daemon
