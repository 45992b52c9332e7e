// DetailRow: one request as stored in a per-day detail database
// (detail_access). Built by the agent from a record and its classification;
// strings are ids of the main database's dictionaries (Store::URIID etc.).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrovan::store {

struct DetailRow {
  int64_t SiteID = 0;
  int64_t TS = 0;         // request time, Unix seconds
  int64_t IPID = 0;       // dict_ip id of the client address
  int64_t URIID = 0;      // dict_uri id of the full URI
  int64_t RefererID = 0;  // dict_referer id, 0 for none
  int64_t UAID = 0;       // dict_ua id of the full user agent, 0 for none
  int64_t MethodID = 0;   // dict_method id
  int Status = 0;
  int64_t SentBytes = 0;
  int64_t RecvBytes = 0;
  int64_t TakeMS = 0;   // duration in milliseconds, truncated toward zero
  bool IsPage = false;  // passes the filter rules
  bool IsSpider = false;
  bool IsFake = false;  // crawler that failed verification
  bool IsSlow = false;
  int64_t SpiderID = 0;  // crawler id, 0 for none
  std::string Device;    // "pc", "mobile" or "other"
  std::string Browser;
  // Local date of the request (YYYYMMDD): the file the row belongs in. Not a
  // column. 0: the file of the batch's day.
  int Date = 0;

  // Texts whose dictionary id could not be had when the row was made (the
  // main database busy past its timeout); their ids are -1 until
  // Store::ResolveDetail looks them up again. Null on the usual path.
  struct Texts {
    std::string URI, IP, Referer, UA, Method;
  };
  std::shared_ptr<Texts> Unresolved;
};

}  // namespace kestrovan::store
