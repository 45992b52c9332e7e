// Server construction and the request pipeline (security headers, login
// link, router, login check, forgery guard, request log).
#include "api/server.h"

#include <cstdio>
#include <exception>

#include "api/guard.h"
#include "api/handlers.h"
#include "api/login_link.h"
#include "api/reply.h"
#include "api/request_log.h"
#include "api/router.h"
#include "base/text.h"

namespace kestrovan::api {

namespace {

// Every reply, also those the transport writes itself (400, 413, ...).
httplib::Headers securityHeaders() {
  return {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
  };
}

HttpOptions withSecurityHeaders(HttpOptions o) {
  // This replaces any default headers given in opts.http.
  o.default_headers = securityHeaders();
  return o;
}

}  // namespace

Status SplitAddr(const std::string& addr, std::string* host, int* port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("监听地址无效: " + addr);
  *host = addr.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (host->empty()) *host = "0.0.0.0";
  auto p = text::ParseInt64(std::string_view(addr).substr(colon + 1));
  if (!p || *p < 0 || *p > 65535) return Fail("监听地址无效: " + addr);
  *port = static_cast<int>(*p);
  return {};
}

// ---- Construction ----

Server::Server(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock),
      http_(withSecurityHeaders(opts_.http),
            [this](const Request& r, Response& w) { Handle(r, w); }) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  // The database must open before Login::New, which needs *db_. A failure at either step returns
  // that error, and the half-built server is destroyed.
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  KV_ASSIGN(db, Db::Open(DbOptions{s->opts_.db_path, s->opts_.detail_dir, s->opts_.busy_timeout_ms,
                                   s->opts_.detail_store},
                         s->clock_));
  s->db_ = std::move(db);
  LoginOptions lo;
  lo.sleep = s->opts_.sleep;
  lo.on_attempt = s->opts_.on_login_attempt;
  KV_ASSIGN(login, Login::New(*s->db_, s->clock_, std::move(lo)));
  s->login_ = std::move(login);
  return s;
}

// ---- Serving ----

Status Server::ListenAndServe() {
  std::string host;
  int port = 0;
  // A malformed address fails here, before anything listens.
  if (auto st = SplitAddr(opts_.addr, &host, &port); !st) return st;
  return Listen(host, port, nullptr);
}

Status Server::Listen(const std::string& host, int port, const std::function<void(int)>& ready) {
  return http_.Listen(host, port, ready);
}

void Server::Stop() { http_.Stop(); }

// ---- The request pipeline ----

void Server::Handle(const Request& r, Response& w) {
  // Timing starts before the login link, so `took` covers the whole handling.
  const auto start = std::chrono::steady_clock::now();
  if (r.path.starts_with("/api/")) w.set_header("Cache-Control", "no-store");
  const Route* answered = nullptr;
  try {
    // When WithTokenLogin returns true, routing is skipped and `answered` stays null.
    if (!WithTokenLogin(*login_, r, w)) answered = route(r, w);
  } catch (const std::exception& e) {
    // `answered` is assigned only when route returns, so after a throw the callback gets an empty
    // pattern.
    std::fprintf(stderr, "%s %s: %s\n", r.method.c_str(), r.path.c_str(), e.what());
    writeErr(w, 500, "内部错误");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  LogRequest(r, took);
  if (opts_.on_request) {
    opts_.on_request(RequestDone{r.method, answered ? answered->pattern : std::string_view(),
                                 w.status < 0 ? 200 : w.status, took});
  }
}

const Route* Server::route(const Request& r, Response& w) {
  const RouteMatch m = MatchRoute(r.method == "HEAD" ? "GET" : r.method, r.path);
  if (!m.route) {
    // A GET or HEAD without a route goes to the static files, even under /api/. Any other method
    // without a route gets 405, whether or not its path is known.
    if (r.method == "GET" || r.method == "HEAD") {
      hStatic(r, w);
      return nullptr;
    }
    w.status = 405;
    w.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return nullptr;
  }
  if (m.route->login) {
    // A password that cannot be read is the database's failure (500 with
    // its text), not a logout.
    auto in = login_->Check(r);
    if (!in) {
      writeErr(w, 500, in.error().message);
      // The matched route is still returned after a failed check, so on_request reports its
      // pattern.
      return m.route;
    }
    if (!*in) {
      writeErr(w, 401, "未登录");
      return m.route;
    }
  }
  // The forgery guard runs only for POST routes and only after the login check. When it refuses,
  // the handler never runs.
  if (m.route->method == "POST" && !PostAllowed(r, w)) return m.route;
  // A fresh Context is built for each request, referring to the server's database, login and
  // clock.
  Context c{*db_, *login_, clock_, opts_.version};
  m.route->handler(c, r, w);
  return m.route;
}

}  // namespace kestrovan::api
