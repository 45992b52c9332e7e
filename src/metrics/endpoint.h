// The metrics endpoint: GET /metrics answers a Registry's exposition on an
// address of its own (the -metrics flag of serve, listen and tail), apart
// from the web interface, with no login: bind it to the loopback or to a
// network only the monitoring system reaches. Every other path is 404.
//
// Ownership: the Endpoint refers to the registry, which must outlive it.
// Threads: Start binds and leaves the serving to a thread of its own (and
// the library's workers); the destructor stops it and waits for it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "metrics/registry.h"

namespace httplib {
class Server;
}

namespace kestrovan::metrics {

class Endpoint {
 public:
  // Binds `host`:`port` (port 0: any free port) and starts serving. Fails
  // with "指标地址无法监听: <host>:<port>" when the address cannot be bound.
  static Result<std::unique_ptr<Endpoint>> Start(const std::string& host, int port,
                                                 const Registry& registry);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The bound port.
  int port() const { return port_; }

 private:
  Endpoint() = default;

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kestrovan::metrics
