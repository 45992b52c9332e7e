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
  std::string Host;        // virtual host; the agent routes by it (JSON lines only)
  int64_t ServerID = 0;    // reserved
  std::string RemoteAddr;  // client address as the web server logged it
  std::string RealIP;      // best client address; never empty when RemoteAddr is not
  bool IsCDN = false;      // RealIP came from a proxy or CDN header
  std::string Method;      // upper-cased
  std::string URI;         // request target as logged (path and query)
  std::string Path;        // URI before the first '?'
  std::string Query;       // URI after the first '?'
  std::string Proto;       // e.g. HTTP/1.1
  std::string ContentType;
  int64_t ReqBytes = 0;    // request length: the "received" bytes of all statistics
  bool IsHTTPS = false;
  bool IsGzip = false;
  int Status = 0;
  int64_t RespBytes = 0;   // response body bytes: the "sent" bytes of all statistics
  int64_t SentBytes = 0;
  double TakeTime = 0;     // request processing time, seconds
  double UpstreamT = 0;    // upstream response time, seconds
  std::string UpstreamAdr;
  std::string Referer;
  std::string UserAgent;
  std::string Cookie;
  std::string PostData;
  int64_t Time = 0;        // request time, Unix seconds
  double MSec = 0;         // request time with fraction
  bool WAFShield = false;
  std::string Source;      // "file", "socket" or "socket:<syslog tag>"

  // Resets every field to its zero value, keeping string capacity.
  void Clear();
};

}  // namespace kestrovan::model
