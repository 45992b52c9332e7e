// The web side: one Server answers HTTP on one address with the embedded web
// page (static files) and the JSON/CSV endpoints under /api/, reading the main
// database that the ingest processes write.
//
// A request travels: security headers -> request log (KESTROVAN_API_LOG) ->
// login link (a `token` query parameter becomes the login cookie) -> router
// (method + exact path, one {id} segment) -> login check of protected routes
// -> handler -> Server::q on a pooled connection -> writeJSON / writeErr.
//
// Ownership: the Server owns its connection pool (at most kPoolSize
// connections to the main database), its token map, the login throttle and
// the HTTP server object. Handlers get the Server by reference for the length
// of one request.
//
// Threads: requests run concurrently on the HTTP server's worker threads.
// mu_ guards the token map and the logout tombstones and is held for single
// map operations only, never across a database call. The pool has its own
// lock. Everything else is immutable after New.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::api {

using Json = nlohmann::ordered_json;
using Request = httplib::Request;
using Response = httplib::Response;

class Server;

// An endpoint handler: reads the request, writes the reply.
using Handler = void (*)(Server& s, const Request& r, Response& w);

// One row of the route table. `pattern` is an exact path in which one
// segment may be "{id}" (any non-empty segment).
struct Route {
  std::string_view method;   // "GET" or "POST"; a GET route also answers HEAD
  std::string_view pattern;  // e.g. "/api/site/{id}/summary"
  Handler handler;
  bool login;  // true: the login check runs first and answers 401 when it fails
};

// The route table, in registration order (routes.cpp). Static files are not
// in it: every GET without a route goes to them.
const std::vector<Route>& RouteTable();

// Settings of a Server. Plain values; New checks nothing beyond opening the
// database.
struct Options {
  std::string db_path;     // main database file
  std::string detail_dir;  // directory of the per-day detail databases
  std::string addr;        // listen address "host:port"; ":port" = all interfaces
  std::string version;     // reported by the session and health endpoints
  // Current Unix second; empty = the system clock. Tests fix it.
  std::function<int64_t()> clock;
  // How a throttled login waits; empty = std::this_thread::sleep_for. Tests
  // record the delays instead of waiting them.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// A pool of up to kPoolSize connections to the main database, opened on
// demand. Acquire waits while all of them are in use.
class ConnPool {
 public:
  static constexpr int kPoolSize = 4;

  // `uri` is the "file:" URI of the database.
  explicit ConnPool(std::string uri) : uri_(std::move(uri)) {}

  // A connection on loan; returned to the pool when destroyed.
  class Lease {
   public:
    Lease(ConnPool* pool, std::unique_ptr<store::Database> db) : pool_(pool), db_(std::move(db)) {}
    ~Lease();
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    store::Database& operator*() { return *db_; }
    store::Database* operator->() { return db_.get(); }

   private:
    ConnPool* pool_;
    std::unique_ptr<store::Database> db_;
  };

  // A connection, opening a new one (busy timeout 5000 ms, WAL journal) when
  // none is idle and fewer than kPoolSize are open.
  Result<Lease> Acquire();

 private:
  void release(std::unique_ptr<store::Database> db);

  const std::string uri_;
  std::mutex mu_;               // guards idle_ and open_
  std::condition_variable cv_;  // a connection came back or a slot freed
  std::vector<std::unique_ptr<store::Database>> idle_;
  int open_ = 0;  // connections in existence (idle or on loan)
};

// The "file:" URI of a database path: the characters that URIs give a
// meaning to (%, ? and #) are escaped, so a path can neither add nor change
// connection parameters, and an absolute path gets an empty authority.
std::string DatabaseURI(std::string_view path);

class Server {
 public:
  // Opens the main database (one connection now, as a check), creates the
  // api_session and setting tables, and purges expired sessions.
  static Result<std::unique_ptr<Server>> New(Options opts);
  static Result<std::unique_ptr<Server>> New(std::string db_path, std::string detail_dir,
                                             std::string addr, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on Addr() until the listener fails or Stop is called; returns the
  // listener's error (none after Stop).
  Status ListenAndServe();
  // The same on `host`:`port` (port 0 = any free port); `ready` is called
  // with the bound port once the socket listens, before the first accept.
  Status Listen(const std::string& host, int port, const std::function<void(int port)>& ready);
  // Ends a running ListenAndServe/Listen from another thread.
  void Stop();

  // The route table this server answers (for tests and documentation).
  static const std::vector<Route>& Routes() { return RouteTable(); }

  // Answers one request as the HTTP server would (router and wrappers).
  void Handle(const Request& r, Response& w);

  const std::string& DBPath() const { return opts_.db_path; }
  const std::string& DetailDir() const { return opts_.detail_dir; }
  const std::string& Addr() const { return opts_.addr; }
  const std::string& Version() const { return opts_.version; }

  // The server's clock: Unix seconds, and today's local date as YYYYMMDD.
  int64_t now() const;
  int today() const;

  // Runs a read query with bound arguments on a pooled connection; the rows
  // as an array of row objects (see rowsToMaps).
  template <class... A>
  Result<Json> q(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return queryArgs(sql, {});
    } else {
      const store::Arg a[] = {store::ToArg(args)...};
      return queryArgs(sql, a);
    }
  }
  Result<Json> queryArgs(std::string_view sql, std::span<const store::Arg> args);

  // Runs a writing statement; the number of rows it changed.
  template <class... A>
  Result<int64_t> exec(std::string_view sql, const A&... args) {
    const store::Arg a[] = {store::ToArg(args)...};
    return execArgs(sql, a);
  }
  Result<int64_t> execArgs(std::string_view sql, std::span<const store::Arg> args);

  // The first column of the first row (NULL when there is no row).
  template <class... A>
  Result<store::Value> qValue(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return valueArgs(sql, {});
    } else {
      const store::Arg a[] = {store::ToArg(args)...};
      return valueArgs(sql, a);
    }
  }
  Result<store::Value> valueArgs(std::string_view sql, std::span<const store::Arg> args);

  // A connection on loan from the pool, for handlers that need several
  // statements on one connection.
  Result<ConnPool::Lease> conn() { return pool_.Acquire(); }

  // The detail database of `date`, read-only, main database attached as sdb.
  Result<store::Database> openDetail(int date);

  // Settings table. readSetting: the value, "" when there is no row, or the
  // read's error; getSetting treats a failed read as "".
  Result<std::string> readSetting(std::string_view key);
  std::string getSetting(std::string_view key);
  Status setSetting(std::string_view key, std::string_view value);

  // ---- Login (auth.cpp) ----
  bool checkAuth(const Request& r);
  bool tokenValid(std::string_view token);
  bool validToken(std::string_view token) { return tokenValid(token); }
  // Issues and records a new token; fails only when the random source does.
  Result<std::string> newToken();
  void endToken(std::string_view token);
  // Whether `password` matches the stored password text `stored`.
  bool checkPassword(std::string_view stored, std::string_view password);
  // Waits before a login attempt from an address with recent failures and
  // bounds the derivations running at once; `ok` reports the outcome.
  void throttleBefore(const std::string& client);
  void throttleAfter(const std::string& client, bool ok);
  // Runs one PBKDF2 derivation under the concurrency bound.
  std::string deriveKey(std::string_view password, std::string_view salt, size_t len);

 private:
  explicit Server(Options opts);
  void route(const Request& r, Response& w);

  Options opts_;
  ConnPool pool_;

  std::mutex mu_;  // guards tokens_ and tombstones_
  // Valid tokens known to this process: SHA-256 hex digest -> expiry second.
  std::unordered_map<std::string, int64_t> tokens_;
  // Digests of tokens being or recently logged out -> (pending count, time of
  // the last logout): a validation that read the token's row from the table
  // before the logout deleted it must not put it back into tokens_.
  struct Tombstone {
    int pending = 0;    // logouts of this token still running
    bool real = false;  // the token existed (in the map or the table)
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<std::string, Tombstone> tombstones_;

  // Bound on concurrent PBKDF2 derivations (each costs tens of ms of CPU).
  std::counting_semaphore<2> derive_slots_{2};
  std::mutex throttle_mu_;  // guards failures_
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::unordered_map<std::string, Failures> failures_;

  std::mutex http_mu_;  // guards http_
  std::shared_ptr<httplib::Server> http_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kestrovan::api
