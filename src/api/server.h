// The web side: one Server answers HTTP on one address with the embedded web
// page (static files) and the JSON/CSV endpoints under /api/, reading the main
// database that the ingest processes write.
//
// A request travels: transport (http.h) -> security headers -> login link (a
// `token` query parameter becomes the login cookie) -> router (method + exact
// path, one {id} segment) -> login check of protected routes -> request
// forgery guard of POST routes -> handler with its Context -> reply ->
// request log (KESTROVAN_API_LOG) and the request hook.
//
// Ownership: the Server owns the clock, the Db, the Login and the transport;
// handlers get a Context of references to the first three for the length of
// one request.
//
// Threads: requests run concurrently on the transport's worker threads. The
// Server itself holds no mutable state of its own; the Db, the Login and the
// transport each guard theirs (see their headers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/clock.h"
#include "api/db.h"
#include "api/http.h"
#include "api/login.h"
#include "api/routes.h"
#include "base/error.h"

namespace kestrovan::api {

// What a request hook learns of a request once it is answered.
struct RequestDone {
  std::string_view method;  // as sent ("GET", "HEAD", ...)
  std::string_view route;   // the route's pattern; "" for static files and unknown paths
  int status = 0;
  std::chrono::nanoseconds took{0};
};

// Settings of a Server. Plain values; New checks nothing beyond opening the
// database.
struct Options {
  std::string db_path;     // main database file
  std::string detail_dir;  // directory of the per-day detail databases
  // "" for those files, or the ClickHouse detail store's URL (chstore/endpoint.h)
  std::string detail_store;
  std::string addr;     // listen address "host:port"; ":port" = all interfaces
  std::string version;  // reported by the session and health endpoints
  // Current Unix second; empty = the system clock. Tests fix it.
  std::function<int64_t()> clock;
  // How a throttled login waits; empty = std::this_thread::sleep_for. Tests
  // record the delays instead of waiting them.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Limits and deadlines of the transport.
  HttpOptions http;
  // How long a database statement waits for another process's lock.
  int busy_timeout_ms = 5000;
  // Called after every request is answered (metrics); may be empty. Runs on
  // the worker thread, so it must be quick and safe to call concurrently.
  std::function<void(const RequestDone&)> on_request;
  // Called with the outcome of every password check; may be empty.
  std::function<void(bool ok)> on_login_attempt;
};

class Server {
 public:
  // Opens the main database (one connection now, as a check), creates the
  // api_session and setting tables, and purges expired sessions.
  static Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the address of the options until the listener fails or Stop
  // is called; returns the listener's error (none after Stop).
  Status ListenAndServe();
  // The same on `host`:`port` (port 0 = any free port); `ready` is called
  // with the bound port once the socket listens, before the first accept.
  Status Listen(const std::string& host, int port, const std::function<void(int port)>& ready);
  // Ends a running ListenAndServe/Listen from another thread.
  void Stop();

  // The route table this server answers (for tests and documentation).
  static const std::vector<Route>& Routes() { return RouteTable(); }

  // Answers one request as the HTTP server would (pipeline and handlers).
  void Handle(const Request& r, Response& w);

  // The parts, for tests and for commands built on the same database.
  Db& db() { return *db_; }
  Login& login() { return *login_; }

 private:
  explicit Server(Options opts);
  // The router, the login check and the handler; the route answered.
  const Route* route(const Request& r, Response& w);

  const Options opts_;
  const Clock clock_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<Login> login_;
  HttpServer http_;
};

// Splits "host:port" (":port" = all interfaces, "[v6]:port").
Status SplitAddr(const std::string& addr, std::string* host, int* port);

}  // namespace kestrovan::api
