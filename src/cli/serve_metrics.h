// The metrics of serve (-metrics ADDR): HTTP requests by route, method and
// status with their latency, failed password checks, and the sizes of the
// main database and its write-ahead log, read at each scrape.
//
// Ownership: ServeMetrics owns its registry and endpoint; the hooks it hands
// to the server refer to it, so it must outlive the server.
#pragma once

#include <memory>
#include <string>

#include "api/server.h"
#include "base/error.h"
#include "metrics/endpoint.h"
#include "metrics/registry.h"

namespace kestrovan::cli {

class ServeMetrics {
 public:
  // The families, with the database files of `db_path` read at scrape time.
  explicit ServeMetrics(const std::string& db_path);
  ServeMetrics(const ServeMetrics&) = delete;
  ServeMetrics& operator=(const ServeMetrics&) = delete;

  // Sets the server's request and login hooks to count into this.
  void Hook(api::Options& o);
  // Serves GET /metrics on `addr` ("host:port"; port 0 = any free one).
  Status Start(const std::string& addr);
  // The bound port, once started.
  int port() const { return endpoint_ ? endpoint_->port() : 0; }

 private:
  metrics::Registry registry_;
  metrics::Family<metrics::Counter>& requests_;
  metrics::Family<metrics::Histogram>& latency_;
  metrics::Family<metrics::Counter>& logins_failed_;
  std::unique_ptr<metrics::Endpoint> endpoint_;
};

}  // namespace kestrovan::cli
