#include "agent/socket_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

namespace kestrovan::agent {
namespace {

// The setting's value, read from the start of `fd`; 0 when it cannot be read.
int readSetting(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  int value = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, value);
  if (ec != std::errc() || value < 0) return 0;
  return value;
}

bool writeSetting(int fd, int value) {
  const std::string text = fmt::format("{}\n", value);
  ssize_t n;
  do {
    n = ::pwrite(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

Result<UniqueFd> newSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ErrnoError("socket", errno));
  return fd;
}

}  // namespace

Result<UniqueFd> NewDatagramSocket(int wanted, DatagramQueueDepth& depth,
                                   const std::string& setting) {
  depth = {};
  UniqueFd file(::open(setting.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.valid()) {
    // Not ours to change (no privilege, a read-only /proc): the socket gets
    // the system's depth, which the caller may want to point out.
    UniqueFd read_only(::open(setting.c_str(), O_RDONLY | O_CLOEXEC));
    if (read_only.valid()) depth.system = readSetting(read_only.get());
    depth.socket = depth.system;
    return newSocket();
  }
  // Taken in turns with other processes doing the same; released when
  // `file` is closed. Without the lock the raise is still right for this
  // process almost always, so a failure to lock does not stop it.
  while (::flock(file.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  depth.system = readSetting(file.get());
  depth.socket = depth.system;
  if (depth.system == 0 || depth.system >= wanted || !writeSetting(file.get(), wanted)) {
    return newSocket();
  }
  auto sock = newSocket();
  depth.raised = true;
  if (!writeSetting(file.get(), depth.system)) depth.left_raised = true;
  if (sock) depth.socket = wanted;
  return sock;
}

std::string DatagramQueueCommand(int depth) {
  return fmt::format("sysctl -w net.unix.max_dgram_qlen={}", depth);
}

}  // namespace kestrovan::agent
