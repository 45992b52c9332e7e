// The HTTP transport over cpp-httplib (see http.h). This file is the only
// one that reaches into the library: it replaces the library's connection
// loop (a private virtual) with one over a guarded stream, reads its
// protected connection settings, and calls its query parser.
#include "api/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "api/worker_pool.h"

// The connection loop below overrides a private virtual of the library and
// calls its protected request parser with the signature of this release;
// another release may change either without a compiler error. Review this
// file against the new release before changing the version here.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "api/http.cpp was written for cpp-httplib 0.11.4");

namespace kestrovan::api {

namespace {

// Bytes a client may send for one request: the largest body plus room for
// the request line and headers. The library bounds the length of one header
// line but neither their number nor the time a request takes to arrive.
constexpr size_t kHeadRoom = 64 << 10;

int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<int64_t>(d.count(), 0, INT32_MAX));
}

// One client connection as the library's request parser reads it: reads wait
// at most the read timeout each and stop at the request's deadline and byte
// budget, so neither a trickling client nor an endless header block holds a
// worker (or memory) for ever. The read buffer lives as long as the
// connection, so bytes of a next (pipelined) request are kept.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(int sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  // Waits up to `idle_ms` for the first byte of a next request, giving up
  // early when the server socket closes (Stop). True when one is there (or
  // the peer closed, which the parser then sees).
  bool WaitRequest(int idle_ms, const std::atomic<int>& server_sock) {
    if (buf_off_ < buf_len_) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms);
    while (server_sock.load() != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Starts the clock and the byte budget of the next request.
  void BeginRequest(std::chrono::steady_clock::duration limit, size_t max_bytes) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    budget_ = max_bytes;
  }

  bool is_readable() const override {
    if (buf_off_ < buf_len_) return true;
    return waitFor(POLLIN, std::min(read_timeout_ms_, untilDeadline()));
  }
  bool is_writable() const override { return waitFor(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0 || untilDeadline() <= 0) return -1;
    size = std::min(size, budget_);
    if (buf_off_ >= buf_len_) {
      if (!is_readable()) return -1;
      const ssize_t n = recvSome(buf_, sizeof buf_);
      if (n <= 0) return n;
      buf_off_ = 0;
      buf_len_ = static_cast<size_t>(n);
    }
    const size_t k = std::min(size, buf_len_ - buf_off_);
    std::memcpy(ptr, buf_ + buf_off_, k);
    buf_off_ += k;
    budget_ -= k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  int socket() const override { return sock_; }

 private:
  int untilDeadline() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
  }

  bool waitFor(short events, int timeout_ms) const {
    if (timeout_ms <= 0) return false;
    pollfd p{sock_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  ssize_t recvSome(char* out, size_t len) {
    ssize_t n;
    do {
      n = ::recv(sock_, out, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  template <class Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (fn(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  const int sock_;
  const int read_timeout_ms_;
  const int write_timeout_ms_;
  std::chrono::steady_clock::time_point deadline_{};
  size_t budget_ = 0;
  char buf_[4096];
  size_t buf_off_ = 0;
  size_t buf_len_ = 0;
};

}  // namespace

// The library's server with access to its listening socket, so the backlog
// can be raised above the library's compiled-in 5, and with its own
// connection loop over a GuardedStream.
class HttpServer::Impl : public httplib::Server {
 public:
  explicit Impl(const HttpOptions& opts) : opts_(opts) {}
  int socket() const { return svr_sock_; }

 private:
  bool process_and_close_socket(int sock) override {
    GuardedStream strm(sock, millis(opts_.read_timeout), millis(opts_.write_timeout));
    bool ret = false;
    for (size_t left = opts_.keep_alive_max; left > 0; left--) {
      if (!strm.WaitRequest(millis(opts_.idle_timeout), svr_sock_)) break;
      strm.BeginRequest(opts_.request_timeout, opts_.max_body + kHeadRoom);
      bool closed = false;
      ret = process_request(strm, left == 1, closed, nullptr);
      if (!ret || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  const HttpOptions& opts_;
};

httplib::Params ParseQueryText(std::string_view query) {
  httplib::Params out;
  httplib::detail::parse_query_text(std::string(query), out);
  return out;
}

HttpServer::HttpServer(HttpOptions opts, Handler handler)
    : opts_(std::move(opts)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Listen(const std::string& host, int port,
                          const std::function<void(int)>& ready) {
  auto http = std::make_shared<Impl>(opts_);
  const size_t workers = opts_.max_workers;
  http->new_task_queue = [workers] { return new WorkerPool(workers); };
  http->set_payload_max_length(opts_.max_body);
  http->set_read_timeout(opts_.read_timeout);
  http->set_write_timeout(opts_.write_timeout);
  // Only the Keep-Alive reply header reads this; the loop above keeps time
  // itself, to the millisecond.
  http->set_keep_alive_timeout(
      std::max<time_t>(1, static_cast<time_t>((opts_.idle_timeout.count() + 999) / 1000)));
  http->set_keep_alive_max_count(opts_.keep_alive_max);
  http->set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server (or another program) bind the same port
  // instead of failing with "address already in use".
  http->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http->set_default_headers(opts_.default_headers);
  auto handler = [this](const Request& r, Response& w) { handler_(r, w); };
  http->Get(".*", handler);
  http->Post(".*", handler);
  http->Put(".*", handler);
  http->Patch(".*", handler);
  http->Delete(".*", handler);
  http->Options(".*", handler);

  int bound = port;
  if (port == 0) {
    bound = http->bind_to_any_port(host);
    if (bound < 0) bound = -1;
  } else if (!http->bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound < 0) {
    const int err = errno;
    return Fail(fmt::format("listen tcp {}:{}: bind: {}", host, port, std::strerror(err)));
  }
  ::listen(http->socket(), opts_.listen_backlog);
  {
    std::lock_guard lock(mu_);
    if (stopped_.load()) return {};
    impl_ = http;
  }
  if (ready) ready(bound);
  const bool ok = http->listen_after_bind();
  {
    std::lock_guard lock(mu_);
    if (impl_ == http) impl_.reset();
  }
  if (!ok && !stopped_.load()) return Fail("服务中断");
  return {};
}

void HttpServer::Stop() {
  std::shared_ptr<Impl> http;
  {
    std::lock_guard lock(mu_);
    stopped_.store(true);
    http = impl_;
  }
  if (!http) return;
  // stop() is a no-op until the accept loop runs; Listen publishes the
  // server just before entering it.
  for (int i = 0; i < 2000 && !http->is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http->stop();
}

}  // namespace kestrovan::api
