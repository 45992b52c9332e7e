#include "metrics/endpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace kestrovan::metrics {

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const std::string& host, int port,
                                                  const Registry& registry) {
  std::unique_ptr<Endpoint> e(new Endpoint());
  e->http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *e->http_;
  // A scrape is small and quick: two workers are plenty, and a stuck
  // scraper holds one of them for the read timeout at most.
  http.new_task_queue = [] { return new httplib::ThreadPool(2); };
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_keep_alive_max_count(100);
  // SO_REUSEADDR only, as the web server: a second process must not share the port.
  http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& w) {
    w.set_content(registry.Render(), kContentType);
  });
  const int bound =
      port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return Fail(fmt::format("指标地址无法监听: {}:{}", host, port));
  e->port_ = bound;
  e->thread_ = std::thread([&http] { http.listen_after_bind(); });
  return e;
}

Endpoint::~Endpoint() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrovan::metrics
