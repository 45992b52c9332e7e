// Properties every parse result must have, whatever the line held. Shared by
// the corpus regression test and the fuzz targets, so a property a fuzzer
// enforces is also enforced on every saved input by the normal test run.
// Header-only; needs nothing but the record and the error type.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/access_record.h"

namespace kestrovan::testing {

// Which parser produced a record: fields that parser never sets must be zero.
enum class ParsedBy { kText, kJSON, kEither };

// The first property that `st` and `r` (the record the parser filled) break,
// or "" when all hold. On failure the error has a message and the record is
// left cleared; on success the record is consistent in itself.
inline std::string RecordProblem(const Status& st, const model::AccessRecord& r, ParsedBy by) {
  if (!st) {
    if (st.error().message.empty()) return "error without a message";
    const model::AccessRecord zero;
    if (r.host != zero.host || r.remote_addr != zero.remote_addr || r.real_ip != zero.real_ip ||
        r.uri != zero.uri || r.path != zero.path || r.user_agent != zero.user_agent ||
        r.source != zero.source || r.status != 0 || r.time != 0 || r.resp_bytes != 0)
      return "failed parse left fields in the record";
    return "";
  }
  if (!r.remote_addr.empty() && r.real_ip.empty()) return "RealIP empty while RemoteAddr is not";
  if (const size_t q = r.uri.find('?'); q == std::string::npos) {
    if (r.path != r.uri || !r.query.empty()) return "Path/Query disagree with a URI without '?'";
  } else if (std::string_view(r.uri).substr(0, q) != r.path ||
             std::string_view(r.uri).substr(q + 1) != r.query) {
    return "Path/Query disagree with the URI";
  }
  for (char c : r.method)
    if (c >= 'a' && c <= 'z') return "Method not upper-cased";
  for (double v : {r.take_time, r.upstream_t, r.msec})
    if (!std::isfinite(v)) return "a non-finite time";
  const std::string_view src = r.source;
  const bool from_text = src == "file";
  const bool from_json = src == "socket" || src.starts_with("socket:");
  if (!from_text && !from_json) return "unknown Source";
  if (by == ParsedBy::kText && !from_text) return "text parser did not set Source file";
  if (by == ParsedBy::kJSON && !from_json) return "JSON parser did not set Source socket";
  if (from_text) {
    if (!r.host.empty() || r.is_cdn || r.is_https || r.waf_shield || !r.cookie.empty() ||
        !r.post_data.empty() || !r.content_type.empty() || !r.upstream_adr.empty())
      return "text parser set a field it never reads";
    if (r.sent_bytes != r.resp_bytes) return "text parser: SentBytes differs from RespBytes";
    if (r.upstream_t != r.take_time) return "text parser: UpstreamT differs from TakeTime";
    if (r.msec != static_cast<double>(r.time)) return "text parser: MSec differs from Time";
    if (r.time <= 0) return "text parser: no time (an unreadable one is the current time)";
  }
  if (from_json) {
    if (r.resp_bytes == 0 && r.sent_bytes > 0)
      return "JSON parser: RespBytes not taken from SentBytes";
    if (r.msec > 0 && r.msec < 9.2e18 && r.time != static_cast<int64_t>(r.msec))
      return "JSON parser: Time is not the whole seconds of MSec";
  }
  return "";
}

// Whether two records hold the same request. Time and MSec may differ by a
// second: a line without a readable time takes the clock's.
inline bool SameRecord(const model::AccessRecord& a, const model::AccessRecord& b) {
  return a.host == b.host && a.remote_addr == b.remote_addr && a.real_ip == b.real_ip &&
         a.is_cdn == b.is_cdn && a.method == b.method && a.uri == b.uri && a.path == b.path &&
         a.query == b.query && a.proto == b.proto && a.content_type == b.content_type &&
         a.req_bytes == b.req_bytes && a.is_https == b.is_https && a.is_gzip == b.is_gzip &&
         a.status == b.status && a.resp_bytes == b.resp_bytes && a.sent_bytes == b.sent_bytes &&
         a.take_time == b.take_time && a.upstream_t == b.upstream_t &&
         a.upstream_adr == b.upstream_adr && a.referer == b.referer &&
         a.user_agent == b.user_agent && a.cookie == b.cookie && a.post_data == b.post_data &&
         std::llabs(a.time - b.time) <= 1 && std::fabs(a.msec - b.msec) <= 1 &&
         a.waf_shield == b.waf_shield && a.source == b.source;
}

}  // namespace kestrovan::testing
