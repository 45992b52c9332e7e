// AccessRecord: one parsed request, the only record that crosses from the
// parsers into classification, aggregation and the ingestion agent.
#pragma once

#include <cstdint>
#include <string>

namespace kestrovan::model {

// Strings are owned by the record (copies of the line's text). Parsers fill a
// record and may reuse one across lines (assigning keeps string capacity, so
// the hot path does not allocate per line); after parsing nothing changes it
// except the agent setting Source.
struct AccessRecord {
  std::string host;         // virtual host; the agent routes by it (JSON lines only)
  int64_t server_id = 0;    // reserved
  std::string remote_addr;  // client address as the web server logged it
  std::string real_ip;      // best client address; never empty when RemoteAddr is not
  bool is_cdn = false;      // RealIP came from a proxy or CDN header
  std::string method;       // upper-cased
  std::string uri;          // request target as logged (path and query)
  std::string path;         // URI before the first '?'
  std::string query;        // URI after the first '?'
  std::string proto;        // e.g. HTTP/1.1
  std::string content_type;
  int64_t req_bytes = 0;  // request length: the "received" bytes of all statistics
  bool is_https = false;
  bool is_gzip = false;
  int status = 0;
  int64_t resp_bytes = 0;  // response body bytes: the "sent" bytes of all statistics
  int64_t sent_bytes = 0;
  double take_time = 0;   // request processing time, seconds
  double upstream_t = 0;  // upstream response time, seconds
  std::string upstream_adr;
  std::string referer;
  std::string user_agent;
  std::string cookie;
  std::string post_data;
  int64_t time = 0;  // request time, Unix seconds
  double msec = 0;   // request time with fraction
  bool waf_shield = false;
  std::string source;  // "file", "socket" or "socket:<syslog tag>"

  // Resets every field to its zero value, keeping string capacity.
  void Clear();
};

}  // namespace kestrovan::model
