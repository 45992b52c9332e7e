// Reply writers and request readers (see reply.h).
#include "api/reply.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <sstream>

#include "base/calendar.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kestrovan::api {

namespace {

// Every reply carries this content type: writeJSON passes it to set_content, and writeErr goes
// through writeJSON.
constexpr const char* kJSONType = "application/json; charset=utf-8";

// A copy of `v` whose texts and keys are valid UTF-8.
Json sanitized(const Json& v) {
  // Only texts and keys change: arrays and objects are rebuilt element by element, and numbers,
  // booleans and null come back as they are. Two keys that differ only in invalid bytes can become
  // one key after sanitizing, and the later value then overwrites the earlier.
  if (v.is_string()) return utf8::Sanitize(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sanitized(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[utf8::Sanitize(k)] = sanitized(e);
    return out;
  }
  return v;
}

std::string encode(const Json& v) {
  // The first dump uses the library's default strict handling, which throws on invalid UTF-8. The
  // retry works on a sanitized copy, and "null" as the last resort still leaves the body valid
  // JSON.
  try {
    return v.dump();
  } catch (const Json::exception&) {
    // Invalid UTF-8 somewhere: replace byte by byte, then encode again.
  }
  try {
    return sanitized(v).dump();
  } catch (const Json::exception&) {
    return "null";
  }
}

// The last value whose key matches `key` without regard to case.
const Json* findField(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  // The loop never stops early, so the last match wins. For example, {"Name":"a","name":"b"}
  // looked up with "NAME" gives "b".
  for (const auto& [k, v] : obj.items()) {
    if (text::EqualFold(k, key)) found = &v;
  }
  return found;
}

}  // namespace

void writeJSON(Response& w, const Json& v) {
  std::string body = encode(v);
  body += '\n';
  w.set_content(std::move(body), kJSONType);
}

void writeErr(Response& w, int status, std::string_view msg) {
  Json v = Json::object();
  v["error"] = std::string(msg);
  // The status is set before writeJSON because writeJSON never touches it.
  w.status = status;
  writeJSON(w, v);
}

std::string qStr(const Request& r, std::string_view key, std::string_view def) {
  auto it = r.params.find(std::string(key));
  // An empty value counts as absent, so "?q=" gives `def`.
  if (it == r.params.end() || it->second.empty()) return std::string(def);
  return it->second;
}

int64_t qInt(const Request& r, std::string_view key, int64_t def) {
  auto it = r.params.find(std::string(key));
  if (it == r.params.end() || it->second.empty()) return def;
  return text::ParseInt64(it->second).value_or(def);
}

int parseDate(std::string_view in, int today) {
  std::string s;
  for (char c : in) {
    if (c != '-') s += c;
  }
  // "2024-03-07" becomes "20240307", but "2024-3-7" becomes "202437" and falls back to `today`.
  // Month and day are not checked, so "2024-13-45" yields 20241345.
  if (s.size() != 8) return today;
  auto v = text::ParseInt64(s);
  if (!v) return today;
  return static_cast<int>(*v);
}

std::string dateText(int date) { return cal::DateText(date); }

std::optional<Json> readBodyObject(const Request& r) {
  // Only the first JSON value of the body counts: a stream read stops after it.
  std::istringstream in(r.body);
  Json v;
  try {
    in >> v;
  } catch (const Json::exception&) {
    // An empty body, or one that does not start with a JSON value, throws here and gives nullopt.
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  return v;
}

FieldState bodyText(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = findField(obj, key);
  if (!v || v->is_null()) return FieldState::kAbsent;
  if (!v->is_string()) return FieldState::kBadType;
  *out = v->get<std::string>();
  return FieldState::kOk;
}

FieldState bodyInt(const Json& obj, std::string_view key, int64_t* out) {
  const Json* v = findField(obj, key);
  if (!v || v->is_null()) return FieldState::kAbsent;
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX is reported as kBadType so it cannot wrap to a negative
    // number. Floating values such as 3.0 are kBadType too.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return FieldState::kBadType;
    }
    *out = v->get<int64_t>();
    return FieldState::kOk;
  }
  return FieldState::kBadType;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first: byte 0xA7 becomes "a7".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace kestrovan::api
