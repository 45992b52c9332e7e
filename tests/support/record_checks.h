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
    if (r.Host != zero.Host || r.RemoteAddr != zero.RemoteAddr || r.RealIP != zero.RealIP ||
        r.URI != zero.URI || r.Path != zero.Path || r.UserAgent != zero.UserAgent ||
        r.Source != zero.Source || r.Status != 0 || r.Time != 0 || r.RespBytes != 0)
      return "failed parse left fields in the record";
    return "";
  }
  if (!r.RemoteAddr.empty() && r.RealIP.empty()) return "RealIP empty while RemoteAddr is not";
  if (const size_t q = r.URI.find('?'); q == std::string::npos) {
    if (r.Path != r.URI || !r.Query.empty()) return "Path/Query disagree with a URI without '?'";
  } else if (std::string_view(r.URI).substr(0, q) != r.Path ||
             std::string_view(r.URI).substr(q + 1) != r.Query) {
    return "Path/Query disagree with the URI";
  }
  for (char c : r.Method)
    if (c >= 'a' && c <= 'z') return "Method not upper-cased";
  for (double v : {r.TakeTime, r.UpstreamT, r.MSec})
    if (!std::isfinite(v)) return "a non-finite time";
  const std::string_view src = r.Source;
  const bool fromText = src == "file";
  const bool fromJSON = src == "socket" || src.starts_with("socket:");
  if (!fromText && !fromJSON) return "unknown Source";
  if (by == ParsedBy::kText && !fromText) return "text parser did not set Source file";
  if (by == ParsedBy::kJSON && !fromJSON) return "JSON parser did not set Source socket";
  if (fromText) {
    if (!r.Host.empty() || r.IsCDN || r.IsHTTPS || r.WAFShield || !r.Cookie.empty() ||
        !r.PostData.empty() || !r.ContentType.empty() || !r.UpstreamAdr.empty())
      return "text parser set a field it never reads";
    if (r.SentBytes != r.RespBytes) return "text parser: SentBytes differs from RespBytes";
    if (r.UpstreamT != r.TakeTime) return "text parser: UpstreamT differs from TakeTime";
    if (r.MSec != static_cast<double>(r.Time)) return "text parser: MSec differs from Time";
    if (r.Time <= 0) return "text parser: no time (an unreadable one is the current time)";
  }
  if (fromJSON) {
    if (r.RespBytes == 0 && r.SentBytes > 0) return "JSON parser: RespBytes not taken from SentBytes";
    if (r.MSec > 0 && r.MSec < 9.2e18 && r.Time != static_cast<int64_t>(r.MSec))
      return "JSON parser: Time is not the whole seconds of MSec";
  }
  return "";
}

// Whether two records hold the same request. Time and MSec may differ by a
// second: a line without a readable time takes the clock's.
inline bool SameRecord(const model::AccessRecord& a, const model::AccessRecord& b) {
  return a.Host == b.Host && a.RemoteAddr == b.RemoteAddr && a.RealIP == b.RealIP &&
         a.IsCDN == b.IsCDN && a.Method == b.Method && a.URI == b.URI && a.Path == b.Path &&
         a.Query == b.Query && a.Proto == b.Proto && a.ContentType == b.ContentType &&
         a.ReqBytes == b.ReqBytes && a.IsHTTPS == b.IsHTTPS && a.IsGzip == b.IsGzip &&
         a.Status == b.Status && a.RespBytes == b.RespBytes && a.SentBytes == b.SentBytes &&
         a.TakeTime == b.TakeTime && a.UpstreamT == b.UpstreamT &&
         a.UpstreamAdr == b.UpstreamAdr && a.Referer == b.Referer && a.UserAgent == b.UserAgent &&
         a.Cookie == b.Cookie && a.PostData == b.PostData && std::llabs(a.Time - b.Time) <= 1 &&
         std::fabs(a.MSec - b.MSec) <= 1 && a.WAFShield == b.WAFShield && a.Source == b.Source;
}

}  // namespace kestrovan::testing
