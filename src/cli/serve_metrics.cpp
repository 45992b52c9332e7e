/*
 * Gathers serve's metrics in a registry owned by ServeMetrics. The constructor registers the
 * request counter, the latency histogram, the failed-login counter and a database-size collector.
 * Hook installs server callbacks that update those families, and Start exposes the registry on an
 * HTTP endpoint.
 */
#include "cli/serve_metrics.h"

#include <sys/stat.h>

#include <string_view>

namespace kestrovan::cli {
namespace {

// Methods a client may send are any token: only the known ones become a
// label value, so no client can grow the number of series.
std::string methodLabel(std::string_view m) {
  // The comparison is exact and case-sensitive, so "get" is counted as "other".
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (m == known) return std::string(known);
  }
  return "other";
}

double fileSize(const std::string& path) {
  struct stat st {};
  // A missing file, such as an absent write-ahead log, reports 0 rather than failing the scrape.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

}  // namespace

// registry_ is declared before the family references, so it is built before these initialisers
// call into it; reordering the members would break that.
ServeMetrics::ServeMetrics(const std::string& db_path)
    : requests_(registry_.AddCounter("kestrovan_http_requests_total",
                                     "HTTP requests answered, by route pattern, method and status.",
                                     {"route", "method", "status"})),
      latency_(registry_.AddHistogram("kestrovan_http_request_duration_seconds",
                                      "Time to answer an HTTP request, by route pattern.",
                                      {"route"})),
      logins_failed_(registry_.AddCounter("kestrovan_logins_failed_total",
                                          "Password checks that failed (logins and changes).")) {
  registry_.AddCollector(
      "kestrovan_database_size_bytes", "Size of the main database file and of its write-ahead log.",
      metrics::Type::kGauge, {"file"}, [db_path] {
        return std::vector<metrics::Sample>{{{"main"}, fileSize(db_path)},
                                            {{"wal"}, fileSize(db_path + "-wal")}};
      });
}

void ServeMetrics::Hook(api::Options& o) {
  o.on_request = [this](const api::RequestDone& d) {
    // Static files and unknown paths have no route: one series for all.
    const std::string route = d.route.empty() ? "(static)" : std::string(d.route);
    // The status becomes its decimal text, e.g. 404 gives "404".
    requests_.With({route, methodLabel(d.method), std::to_string(d.status)}).Add();
    // The duration is turned into seconds as a double, e.g. 250 ms gives 0.25.
    latency_.With({route}).Observe(std::chrono::duration<double>(d.took).count());
  };
  o.on_login_attempt = [this](bool ok) {
    // Only failed checks are counted; successful ones leave no trace.
    if (!ok) logins_failed_.Get().Add();
  };
}

Status ServeMetrics::Start(const std::string& addr) {
  std::string host;
  int port = 0;
  // The address is split and checked before anything is bound, and endpoint_ is set only once the
  // endpoint has started, so port() stays 0 when Start fails.
  KV_TRY(api::SplitAddr(addr, &host, &port));
  KV_ASSIGN(e, metrics::Endpoint::Start(host, port, registry_));
  endpoint_ = std::move(e);
  return {};
}

}  // namespace kestrovan::cli
