// The HTTP transport: sockets, connections, request parsing and reply
// writing, over cpp-httplib. Every use of the library's internals (its
// protected request loop, its connection fields, its query parser) is in
// http.cpp and nowhere else, and http.cpp refuses to compile against another
// version of the library than the one it was written for. The rest of the
// web side sees only the library's public Request and Response types.
//
// A connection is served on one worker thread for its whole life. Each
// request must arrive whole within the request deadline, each read within
// the read timeout; an idle keep-alive connection is closed after the idle
// timeout.
//
// Threads: Listen blocks the calling thread in the accept loop; Stop may be
// called from any thread, also before Listen has bound. The handler runs on
// the worker threads, many at once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrovan::api {

using Request = httplib::Request;
using Response = httplib::Response;

// Limits and deadlines of the transport. The defaults are the production
// values; tests shorten the deadlines so that the slow-client cases end soon.
struct HttpOptions {
  size_t max_body = 1 << 20;  // larger request bodies are refused with 413
  // Per read of a request (headers or body) and per write of a reply.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{10000};
  // A whole request (line, headers and body) must arrive within this,
  // however steadily a client trickles it.
  std::chrono::milliseconds request_timeout{20000};
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds idle_timeout{5000};
  size_t keep_alive_max = 1000;  // requests per connection
  size_t max_workers = 512;      // threads serving connections at once
  int listen_backlog = 1024;
  // Sent with every reply, also those the library writes itself (400, 413).
  httplib::Headers default_headers;
};

// The library's reading of a query text ("a=1&b=2"): the same keys and
// values the handlers see in Request::params.
httplib::Params ParseQueryText(std::string_view query);

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  HttpServer(HttpOptions opts, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host`:`port` (port 0 = any free port), calls `ready` with the
  // bound port once the socket listens (before the first accept), and serves
  // until Stop or a listener failure. Fails with "listen tcp ...: bind: ..."
  // when the address cannot be bound, "服务中断" when the listener fails.
  Status Listen(const std::string& host, int port, const std::function<void(int port)>& ready);
  // Ends a running Listen; a Listen that starts afterwards returns at once.
  void Stop();

 private:
  class Impl;
  const HttpOptions opts_;
  const Handler handler_;
  std::mutex mu_;  // guards impl_
  std::shared_ptr<Impl> impl_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kestrovan::api
