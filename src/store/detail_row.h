// DetailRow: one request as stored in a per-day detail database
// (detail_access). Built by the agent from a record and its classification;
// its texts are ids of the main database's dictionaries (Store::CachedDetailIDs).
#pragma once

#include <cstdint>
#include <string>

namespace kestrovan::store {

struct DetailRow {
  int64_t site_id = 0;
  int64_t ts = 0;          // request time, Unix seconds
  int64_t ip_id = 0;       // dict_ip id of the client address
  int64_t uri_id = 0;      // dict_uri id of the full URI
  int64_t referer_id = 0;  // dict_referer id, 0 for none
  int64_t ua_id = 0;       // dict_ua id of the full user agent, 0 for none
  int64_t method_id = 0;   // dict_method id
  int status = 0;
  int64_t sent_bytes = 0;
  int64_t recv_bytes = 0;
  int64_t take_ms = 0;   // duration in milliseconds, truncated toward zero
  bool is_page = false;  // passes the filter rules
  bool is_spider = false;
  bool is_fake = false;  // crawler that failed verification
  bool is_slow = false;
  int64_t spider_id = 0;  // crawler id, 0 for none
  std::string device;     // "pc", "mobile" or "other"
  std::string browser;
  // Local date of the request (YYYYMMDD): the file the row belongs in. Not a
  // column. 0: the file of the batch's day.
  int date = 0;
};

}  // namespace kestrovan::store
