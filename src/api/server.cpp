// Server construction, the connection pool, the HTTP listener and the
// request pipeline (security headers, request log, login link, router).
#include "api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "api/auth.h"
#include "api/handlers.h"
#include "api/query.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/worker_pool.h"
#include "base/calendar.h"

namespace kestrovan::api {

namespace {

constexpr const char* kSessionTable =
    "CREATE TABLE IF NOT EXISTS api_session (\n"
    "  token TEXT PRIMARY KEY,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0,\n"
    "  expires_at INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr const char* kSettingTable =
    "CREATE TABLE IF NOT EXISTS setting (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  val TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL DEFAULT 0\n"
    ")";

// Limits of the HTTP side.
constexpr size_t kMaxBody = 1 << 20;     // larger request bodies are refused with 413
constexpr time_t kReadTimeoutSec = 5;    // per read of a request (headers or body)
constexpr time_t kWriteTimeoutSec = 10;  // per write of a reply
// A whole request (line, headers and body) must arrive within this, however
// steadily a client trickles it: a slow client is cut off and holds its
// worker no longer.
constexpr std::chrono::seconds kRequestTimeout{20};
constexpr time_t kKeepAliveSec = 5;     // an idle keep-alive connection is closed after this
constexpr size_t kKeepAliveMax = 1000;  // requests per connection
constexpr size_t kMaxWorkers = 512;     // threads serving connections at once
constexpr int kListenBacklog = 1024;

// Bytes a client may send for one request: the largest body plus room for
// the request line and headers. The library bounds the length of one header
// line but neither their number nor the time a request takes to arrive.
constexpr size_t kMaxRequestBytes = kMaxBody + (64 << 10);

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
  // early when `stop` turns true. True when one is there (or the peer closed,
  // which the parser then sees).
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

// httplib's server with access to its listening socket, so the backlog can
// be raised above the library's compiled-in 5, and with its own connection
// loop over a GuardedStream.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(std::chrono::seconds request_timeout) : request_timeout_(request_timeout) {}
  int socket() const { return svr_sock_; }

 private:
  bool process_and_close_socket(int sock) override {
    GuardedStream strm(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                       static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    bool ret = false;
    for (size_t left = keep_alive_max_count_; left > 0; left--) {
      if (!strm.WaitRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000), svr_sock_)) break;
      strm.BeginRequest(request_timeout_, kMaxRequestBytes);
      bool closed = false;
      ret = process_request(strm, left == 1, closed, nullptr);
      if (!ret || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  const std::chrono::seconds request_timeout_;
};

// Splits "host:port" (":port" = all interfaces, "[v6]:port").
Status splitAddr(const std::string& addr, std::string* host, int* port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("监听地址无效: " + addr);
  *host = addr.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (host->empty()) *host = "0.0.0.0";
  auto p = parseInt64(std::string_view(addr).substr(colon + 1));
  if (!p || *p < 0 || *p > 65535) return Fail("监听地址无效: " + addr);
  *port = static_cast<int>(*p);
  return {};
}

}  // namespace

// ---- Connection pool ----

std::string DatabaseURI(std::string_view path) {
  std::string out = "file:";
  // An absolute path gets an empty authority, so "//x" cannot name a host.
  if (!path.empty() && path.front() == '/') out += "//";
  for (char c : path) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3f";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ConnPool::Lease::~Lease() {
  if (pool_ && db_) pool_->release(std::move(db_));
}

Result<ConnPool::Lease> ConnPool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
    if (open_ < kPoolSize) break;
    cv_.wait(lock);
  }
  ++open_;
  lock.unlock();
  store::OpenOptions o;
  o.uri = true;
  o.busy_timeout_ms = 5000;
  auto db = store::Database::Open(uri_, o);
  // Reads map the file instead of copying pages into each connection's own
  // cache, which every write of the ingest side would invalidate anyway.
  Status st = db ? db->Exec(
                       "PRAGMA journal_mode=WAL; PRAGMA mmap_size=268435456; "
                       "PRAGMA cache_size=-8000")
                 : Status(Fail(db.error()));
  if (!st) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return Fail(st.error());
  }
  return Lease(this, std::make_unique<store::Database>(std::move(*db)));
}

void ConnPool::release(std::unique_ptr<store::Database> db) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(db));
  cv_.notify_one();
}

// ---- Construction ----

Server::Server(Options opts) : opts_(std::move(opts)), pool_(DatabaseURI(opts_.db_path)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::New(std::string db_path, std::string detail_dir,
                                            std::string addr, std::string version) {
  Options o;
  o.db_path = std::move(db_path);
  o.detail_dir = std::move(detail_dir);
  o.addr = std::move(addr);
  o.version = std::move(version);
  return New(std::move(o));
}

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  {
    auto c = s->pool_.Acquire();
    if (!c) return Fail(c.error());
    if (auto st = (*c)->Exec(kSessionTable); !st) return Fail(st.error());
    // Expired sessions go at every start; a failure only leaves them lying.
    if (auto del = (*c)->Prepare("DELETE FROM api_session WHERE expires_at < ?")) {
      (void)del->Exec(s->now());
    }
    if (auto st = (*c)->Exec(kSettingTable); !st) return Fail(st.error());
  }
  return s;
}

int64_t Server::now() const {
  if (opts_.clock) return opts_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Server::today() const { return cal::LocalDate(now()); }

// ---- Queries ----

Result<Json> Server::queryArgs(std::string_view sql, std::span<const store::Arg> args) {
  auto c = pool_.Acquire();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  return rowsToMaps(*st);
}

Result<int64_t> Server::execArgs(std::string_view sql, std::span<const store::Arg> args) {
  auto c = pool_.Acquire();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto e = st->ExecArgs(args); !e) return Fail(e.error());
  return st->Changes();
}

Result<store::Value> Server::valueArgs(std::string_view sql, std::span<const store::Arg> args) {
  auto c = pool_.Acquire();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = st->BindArgs(args); !b) return Fail(b.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return store::Value{};
  return st->Get(0);
}

Result<std::string> Server::readSetting(std::string_view key) {
  auto v = qValue("SELECT val FROM setting WHERE key=?", key);
  if (!v) return Fail(v.error());
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  if (auto* b = std::get_if<store::Blob>(&*v)) return b->bytes;
  return std::string();
}

std::string Server::getSetting(std::string_view key) { return readSetting(key).value_or(""); }

Status Server::setSetting(std::string_view key, std::string_view value) {
  auto r = exec(
      "INSERT INTO setting(key, val, updated_at) VALUES(?,?,?) "
      "ON CONFLICT(key) DO UPDATE SET val=excluded.val, updated_at=excluded.updated_at",
      key, value, now());
  if (!r) return Fail(r.error());
  return {};
}

// ---- Serving ----

Status Server::ListenAndServe() {
  std::string host;
  int port = 0;
  if (auto st = splitAddr(opts_.addr, &host, &port); !st) return st;
  return Listen(host, port, nullptr);
}

Status Server::Listen(const std::string& host, int port, const std::function<void(int)>& ready) {
  auto http = std::make_shared<HttpServer>(kRequestTimeout);
  http->new_task_queue = [] { return new WorkerPool(kMaxWorkers); };
  http->set_payload_max_length(kMaxBody);
  http->set_read_timeout(kReadTimeoutSec, 0);
  http->set_write_timeout(kWriteTimeoutSec, 0);
  http->set_keep_alive_timeout(kKeepAliveSec);
  http->set_keep_alive_max_count(kKeepAliveMax);
  http->set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server (or another program) bind the same port
  // instead of failing with "address already in use".
  http->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every reply, also those the library writes itself (400, 413, ...).
  http->set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
  });
  auto handler = [this](const Request& r, Response& w) { Handle(r, w); };
  http->Get(".*", handler);
  http->Post(".*", handler);
  http->Put(".*", handler);
  http->Patch(".*", handler);
  http->Delete(".*", handler);
  http->Options(".*", handler);
  http->set_exception_handler([](const Request& r, Response& w, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "%s %s: %s\n", r.method.c_str(), r.path.c_str(), what.c_str());
    writeErr(w, 500, "内部错误");
  });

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
  ::listen(http->socket(), kListenBacklog);
  {
    std::lock_guard lock(http_mu_);
    http_ = http;
  }
  if (ready) ready(bound);
  const bool ok = http->listen_after_bind();
  {
    std::lock_guard lock(http_mu_);
    if (http_ == http) http_.reset();
  }
  if (!ok && !stopped_.load()) return Fail("服务中断");
  return {};
}

void Server::Stop() {
  stopped_.store(true);
  std::shared_ptr<httplib::Server> http;
  {
    std::lock_guard lock(http_mu_);
    http = http_;
  }
  if (!http) return;
  // stop() is a no-op until the accept loop runs; Listen publishes the
  // server just before entering it.
  for (int i = 0; i < 2000 && !http->is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http->stop();
}

// ---- The request pipeline ----

void Server::Handle(const Request& r, Response& w) {
  const auto start = std::chrono::steady_clock::now();
  const bool api = r.path.starts_with("/api/");
  if (api) w.set_header("Cache-Control", "no-store");
  if (!withTokenLogin(*this, r, w)) route(r, w);
  if (api) {
    const char* env = std::getenv("KESTROVAN_API_LOG");
    if (env && *env) {
      const std::string line = r.method + " " + r.path + " " + queryWithoutToken(r.target) + " " +
                               durationText(std::chrono::steady_clock::now() - start) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
}

void Server::route(const Request& r, Response& w) {
  const RouteMatch m = MatchRoute(r.method == "HEAD" ? "GET" : r.method, r.path);
  if (!m.route) {
    if (r.method == "GET" || r.method == "HEAD") {
      hStatic(*this, r, w);
      return;
    }
    w.status = 405;
    w.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return;
  }
  if (m.route->login) {
    // The login check of checkAuth, except that a password that cannot be
    // read is the database's failure (500 with its text), not a logout.
    auto password = readSetting("password");
    if (!password) {
      writeErr(w, 500, password.error().message);
      return;
    }
    if (password->empty() || !tokenValid(tokenOf(r))) {
      writeErr(w, 401, "未登录");
      return;
    }
  }
  if (m.route->method == "POST" && !postAllowed(*this, r, w)) return;
  m.route->handler(*this, r, w);
}

}  // namespace kestrovan::api
