// A bare TCP client for the hostile-request tests: it sends exactly the bytes
// it is given (no encoding or normalising of the target, as a library client
// would do), may connect from another loopback address, and reads a reply
// until the server closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrovan::testing {

class RawConn {
 public:
  // Connects to 127.0.0.1:`port` from `from` (a loopback address; every
  // 127.x.y.z is this machine). ok() is false when that fails.
  explicit RawConn(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close();
      return;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      close();
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends all of `bytes`; false when the server has closed or reset the
  // connection (or a send blocks for longer than `timeout`).
  bool Send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether the server has closed the connection (end of stream or reset)
  // within `timeout`; data that arrives first is appended to `*got`.
  bool WaitClosed(std::chrono::milliseconds timeout, std::string* got = nullptr) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got) got->append(buf, static_cast<size_t>(n));
    }
  }

  // Everything the server sends until it closes the connection (at most
  // `timeout`).
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string got;
    WaitClosed(timeout, &got);
    return got;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The status code of a raw reply ("HTTP/1.1 404 Not Found..."), 0 when there
// is none.
inline int RawStatus(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12) return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

// The body of a raw reply (after the blank line), "" when there is none.
inline std::string RawBody(std::string_view reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string_view::npos ? "" : std::string(reply.substr(at + 4));
}

// Sends one whole request on a fresh connection and returns the raw reply.
inline std::string RawRequest(int port, std::string_view request, const char* from = "127.0.0.1") {
  RawConn c(port, from);
  if (!c.ok() || !c.Send(request)) return "";
  return c.ReadAll();
}

}  // namespace kestrovan::testing
