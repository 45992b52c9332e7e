// JSONLog. Most lines are flat objects of strings and numbers and are read by
// readFlatLine; every other line (nested values, surrogate escapes, errors)
// goes through simdjson's On-Demand decoder. On-Demand gives the raw text of
// every value (which FlexStr needs for numbers and booleans) but does not
// check values that are skipped, so every value of the line, known key or
// not, is walked and checked here: the line is accepted only when it is
// exactly one well-formed JSON object.
#include "parse/jsonlog.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "parse/internal.h"
#include "parse/json_line.h"

namespace kestrovan::parse {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// The field slot of the current key. Without escapes the key is read in
// place: it ends at the quote before the ':' that precedes the value.
simdjson::simdjson_result<int> keyField(od::field& f, bool escapes) {
  const char* p = f.key().raw();  // just after the opening quote
  const char* q = f.value().raw_json_token().data();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  do --q;
  while (q > p && space(*q));  // the ':'
  do --q;
  while (q > p && space(*q));  // the closing quote
  if (q >= p && *q == '"' && (!escapes || !std::memchr(p, '\\', static_cast<size_t>(q - p))))
    return fieldOf(std::string_view(p, static_cast<size_t>(q - p)));
  std::string_view key;
  if (auto e = f.unescaped_key().get(key)) return e;
  if (key.size() >= kKeyRead) return -1;
  char copy[kKeyRead] = {};
  std::memcpy(copy, key.data(), key.size());
  return fieldOf(std::string_view(copy, key.size()));
}

// Deeper nesting fails the line; no access-log field nests, and the walk
// below recurses once per level.
constexpr int kMaxDepth = 512;

error_code readValue(od::value& v, std::string_view* out, int depth, bool escapes);

// A value's raw token runs to the next structural byte: drop the white space
// before it (the token itself starts on a non-space byte).
inline std::string_view rawToken(od::value& v) {
  std::string_view t = v.raw_json_token();
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  return t;
}

// Walks an object or array, checking every key and value in it.
error_code walkComposite(od::value& v, od::json_type t, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return e;
    for (auto fr : o) {
      od::field f;
      if (auto e = std::move(fr).get(f)) return e;
      if (auto e = keyField(f, true).error()) return e;  // checks the key's escapes
      od::value child = f.value();
      if (auto e = readValue(child, nullptr, depth, true)) return e;
    }
    return simdjson::SUCCESS;
  }
  od::array a;
  if (auto e = v.get_array().get(a)) return e;
  for (auto er : a) {
    od::value child;
    if (auto e = std::move(er).get(child)) return e;
    if (auto e = readValue(child, nullptr, depth, true)) return e;
  }
  return simdjson::SUCCESS;
}

// Checks one value and, when `out` is given, stores its FlexStr text there.
// `escapes` is false when the line holds no backslash at all.
error_code readValue(od::value& v, std::string_view* out, int depth, bool escapes) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::string: {
      // Without a backslash the text is the raw bytes between the quotes
      // (the decoder has already checked UTF-8 and control bytes); the value
      // is then left unconsumed and the iterator steps over it.
      std::string_view raw = rawToken(v);
      if (raw.size() >= 2 && raw.back() == '"' &&
          (!escapes || !std::memchr(raw.data() + 1, '\\', raw.size() - 2))) {
        if (out) *out = raw.substr(1, raw.size() - 2);
        return simdjson::SUCCESS;
      }
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      if (out) *out = s;
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      std::string_view raw = rawToken(v);
      if (!isJSONNumber(raw)) return simdjson::NUMBER_ERROR;
      if (out) *out = raw;
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      std::string_view raw = rawToken(v);
      if (raw != "true" && raw != "false")
        return raw[0] == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
      if (out) *out = raw;
      return simdjson::SUCCESS;
    }
    case od::json_type::null:
      if (rawToken(v) != "null") return simdjson::N_ATOM_ERROR;
      if (out) *out = {};
      return simdjson::SUCCESS;
    case od::json_type::object:
    case od::json_type::array:
      break;
  }
  const char* start = rawToken(v).data();
  if (auto e = walkComposite(v, t, depth + 1)) return e;
  if (out) {
    // The walk stops on the token after the value: inside the line's object
    // there always is one (a ',' or the closing '}').
    const char* stop;
    if (auto e = v.current_location().get(stop)) return e;
    *out = text::TrimSpace(std::string_view(start, static_cast<size_t>(stop - start)));
  }
  return simdjson::SUCCESS;
}

// Decodes `text` (padded in place by the caller) into `line`.
error_code decode(od::parser& parser, const char* buf, size_t len, size_t cap, JSONLine& line) {
  line.fill({});
  od::document doc;
  if (auto e = parser.iterate(buf, len, cap).get(doc)) return e;
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return e;
  const bool escapes = std::memchr(buf, '\\', len) != nullptr;
  for (auto fr : obj) {
    if (auto e = fr.error()) return e;
    od::field& f = fr.value_unsafe();  // in place: copying it stalls on every field
    int idx;
    if (auto e = keyField(f, escapes).get(idx)) return e;
    if (auto e = readValue(f.value(), idx >= 0 ? &line[idx] : nullptr, 0, escapes)) return e;
  }
  // Only white space may follow the object: the decoder must stand at the end.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return simdjson::TRAILING_CONTENT;
  return simdjson::SUCCESS;
}

// Copies `in` into `out` (with decoder padding after it), each byte that is
// not part of well-formed UTF-8 replaced by U+FFFD, as Go-style decoders read
// such strings.
void replaceInvalidUTF8(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + in.size() / 2 + simdjson::SIMDJSON_PADDING);
  utf8::AppendSanitized(out, in);
}

// A decoder and a padded copy of the line; one per thread, or a temporary
// one for a huge line.
struct DecoderState {
  od::parser parser;
  std::string padded;     // the line followed by the decoder's padding
  std::string repaired;   // the line with invalid UTF-8 replaced (rare path)
  std::string unescaped;  // texts of escaped strings read by readFlatLine
};

constexpr size_t kBigLine = 64 * 1024;
thread_local DecoderState tls_decoder;

// The quick path reads the line where it lies; only the full decoder, which
// needs padding after the text, gets a padded copy.
error_code decodeLine(DecoderState& st, std::string_view text, JSONLine& line, bool fast) {
  if (fast) {
    if (st.unescaped.size() < text.size()) st.unescaped.resize(text.size());
    if (readFlatLine(text, line, st.unescaped.data())) return simdjson::SUCCESS;
  }
  const size_t cap = text.size() + simdjson::SIMDJSON_PADDING;
  if (st.padded.size() < cap) st.padded.resize(cap);
  std::memcpy(st.padded.data(), text.data(), text.size());
  error_code e = decode(st.parser, st.padded.data(), text.size(), cap, line);
  if (e != simdjson::UTF8_ERROR) return e;
  replaceInvalidUTF8(text, st.repaired);
  const size_t n = st.repaired.size();
  st.repaired.resize(n + simdjson::SIMDJSON_PADDING);
  return decode(st.parser, st.repaired.data(), n, st.repaired.size(), line);
}

}  // namespace

namespace {

void fill(const JSONLine& f, model::AccessRecord& out) {
  auto flex = [&](Field k) { return FlexStr{f[k]}; };
  out.host.assign(firstNonEmpty({f[kHost], f[kServerName]}));
  out.remote_addr.assign(f[kRemoteAddr]);
  text::AssignUpper(out.method, f[kMethod]);
  out.proto.assign(f[kProto]);
  out.content_type.assign(f[kContentType]);
  out.upstream_adr.assign(f[kUpstreamAddr]);
  // nginx writes "-" for a request without a referer, in JSON as in the text
  // format: both store the empty referer.
  out.referer.assign(f[kReferer] == "-" ? std::string_view() : f[kReferer]);
  out.user_agent.assign(f[kUserAgent]);
  out.cookie.assign(f[kCookie]);
  out.post_data.assign(f[kFromData]);
  out.waf_shield = flex(kWAFShield).Bool();
  out.is_https = flex(kHTTPS).Bool();
  out.is_gzip = f[kContentEnc] == "gzip";
  out.source.assign("socket");
  assignURI(out, f[kURI].empty() ? f[kRequestURI] : f[kURI]);

  out.req_bytes = flex(kReqLength).Int64();
  const int64_t status = flex(kStatus).Int64();
  out.status = status < INT32_MIN || status > INT32_MAX ? 0 : static_cast<int>(status);
  out.sent_bytes = flex(kSentBytes).Int64();
  out.resp_bytes = flex(kBodyBytesSent).Int64();
  if (out.resp_bytes == 0 && out.sent_bytes > 0) out.resp_bytes = out.sent_bytes;

  const FlexStr upstream{f[kUpstreamTime].empty() ? f[kUpstreamRT] : f[kUpstreamTime]};
  out.take_time = flex(kTakeTime).Float64();
  if (out.take_time == 0 && !upstream.text.empty()) out.take_time = upstream.Float64();
  out.upstream_t = upstream.Float64();

  const double msec = flex(kMSec).Float64();
  if (msec > 0 && msec < 9223372036854775808.0) {
    out.msec = msec;
    out.time = truncOrZero(msec);
  } else {
    out.time = nowUnix();
    out.msec = static_cast<double>(out.time);
  }

  const std::string_view candidates[] = {f[kCFConnectingIP], f[kTrueClientIP], f[kAliCDNRealIP],
                                         f[kCDNSrcIP],       f[kCDNRealIP],    f[kXRealIP],
                                         f[kFastlyClientIP], f[kXClusterIP],   f[kWLProxyClientIP],
                                         f[kProxyClientIP],  f[kForwardedFor], f[kXFF]};
  const RealIP ip = pickRealIP(out.remote_addr, candidates);
  out.is_cdn = ip.from_candidate;
  if (ip.addr.empty()) {
    out.real_ip.assign(out.remote_addr);
  } else {
    out.real_ip.assign(ip.addr);
  }
}

}  // namespace

Status JSONLog(std::string_view line_text, model::AccessRecord& out) {
  return jsonLogWith(line_text, out, true);
}

Status jsonLogWith(std::string_view line_text, model::AccessRecord& out, bool flat_path) {
  out.Clear();
  std::string_view text = text::TrimSpace(line_text);
  if (text.empty()) return Fail(std::string(kErrEmptyLine), Error::Kind::kEmptyLine);
  if (text.front() != '{') return Fail(std::string(kErrNotJSON));

  // The decoded texts view the decoder's buffers: fill while they live.
  JSONLine f;
  std::unique_ptr<DecoderState> big;
  DecoderState& st =
      text.size() <= kBigLine ? tls_decoder : *(big = std::make_unique<DecoderState>());
  if (error_code e = decodeLine(st, text, f, flat_path)) {
    out.Clear();
    return Fail(std::string(simdjson::error_message(e)));
  }
  fill(f, out);
  return {};
}

Result<model::AccessRecord> JSONLog(std::string_view line) {
  model::AccessRecord r;
  KV_TRY(JSONLog(line, r));
  return r;
}

}  // namespace kestrovan::parse
