// Senders for the network input tests: UDP datagrams, a TCP connection and
// a TLS connection (OpenSSL, optionally with a client certificate), each
// from a chosen loopback source address (the whole of 127.0.0.0/8 is the
// machine's, so 127.0.0.2 is a sender outside "-allow 127.0.0.1").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace kestrovan::net::testing {

inline sockaddr_in loopback(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket of `type` bound to `from` (any port); -1 on failure.
inline int socketFrom(int type, const char* from) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in src = loopback(from, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

class UDPClient {
 public:
  explicit UDPClient(int port, const char* from = "127.0.0.1")
      : fd_(socketFrom(SOCK_DGRAM, from)), to_(loopback("127.0.0.1", port)) {}
  ~UDPClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  UDPClient(const UDPClient&) = delete;
  UDPClient& operator=(const UDPClient&) = delete;

  bool Send(std::string_view d) {
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                    sizeof to_) == static_cast<ssize_t>(d.size());
  }

 private:
  int fd_;
  sockaddr_in to_;
};

// A TCP connection, TLS when `tls` is set (with the client certificate
// `cert`/`key` when given).
class StreamClient {
 public:
  struct TLS {
    std::string cert, key;  // empty: no client certificate
  };

  StreamClient(int port, const char* from = "127.0.0.1", const TLS* tls = nullptr)
      : fd_(socketFrom(SOCK_STREAM, from)) {
    const sockaddr_in to = loopback("127.0.0.1", port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close();
      return;
    }
    if (tls == nullptr) return;
    // A refused client's writes meet a closed connection: EPIPE, not the
    // end of the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!tls->cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) close();
  }
  ~StreamClient() { close(); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view d) {
    if (fd_ < 0) return false;
    if (ssl_ != nullptr) {
      size_t n = 0;
      return SSL_write_ex(ssl_, d.data(), d.size(), &n) == 1 && n == d.size();
    }
    return ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size());
  }
  // Whether the server has closed the connection (waits for its answer).
  bool ClosedByPeer() {
    if (fd_ < 0) return true;
    char c;
    if (ssl_ != nullptr) return SSL_read(ssl_, &c, 1) <= 0;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }
  void close() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace kestrovan::net::testing
