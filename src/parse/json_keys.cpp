// Key lookup and number grammar of JSON lines.
#include <cstdint>
#include <cstring>

#include "parse/json_line.h"

namespace kestrovan::parse {
namespace {

// The JSON key of each slot, in the order of `field`.
// clang-format off
constexpr std::string_view kKeys[kFieldCount] = {
    "host", "server_name", "server_port", "tag", "remote_addr", "x_forwarded_for", "x_real_ip",
    "cf_connecting_ip", "true_client_ip", "ali_cdn_real_ip", "cdn_src_ip", "cdn_real_ip",
    "x_cluster_client_ip", "wl_proxy_client_ip", "proxy_client_ip", "fastly_client_ip",
    "forwarded_for", "method", "uri", "request_uri", "proto", "content_type", "content_encoding",
    "req_length", "https", "gzip", "status", "sent_bytes", "body_bytes_sent", "take_time",
    "upstream_time", "upstream_response_time", "upstream_addr", "referer", "user_agent", "cookie",
    "from_data", "msec", "waf_shield"};
// clang-format on

// Key lookup without hashing or calls: candidates bucketed by length and
// first letter (all keys are lower-case ASCII, at most 22 bytes, at most 2 per
// bucket), compared as three 8-byte words against zero-padded copies.
constexpr size_t kMaxKey = kKeyRead, kPerBucket = 3;
struct KeyIndex {
  int8_t slot[kMaxKey][26][kPerBucket];
  char padded[kFieldCount][kMaxKey];
};
constexpr KeyIndex buildKeyIndex() {
  KeyIndex ix{};
  for (auto& by_len : ix.slot)
    for (auto& bucket : by_len)
      for (auto& s : bucket) s = -1;
  for (int f = 0; f < kFieldCount; ++f) {
    auto& bucket = ix.slot[kKeys[f].size()][kKeys[f][0] - 'a'];
    size_t k = 0;
    while (bucket[k] >= 0) ++k;  // a full bucket overflows: a compile-time error
    bucket[k] = static_cast<int8_t>(f);
    for (size_t i = 0; i < kKeys[f].size(); ++i) ix.padded[f][i] = kKeys[f][i];
  }
  return ix;
}
constexpr KeyIndex kKeyIndex = buildKeyIndex();

inline uint64_t word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Masks keeping the first n bytes of three little-endian words.
struct KeyMasks {
  uint64_t m[kMaxKey + 1][3];
};
constexpr KeyMasks buildKeyMasks() {
  KeyMasks km{};
  for (size_t n = 0; n <= kMaxKey; ++n)
    for (size_t i = 0; i < 3; ++i) {
      const size_t have = n > 8 * i ? n - 8 * i : 0;
      km.m[n][i] = have >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * have)) - 1;
    }
  return km;
}
constexpr KeyMasks kKeyMasks = buildKeyMasks();

// `key` points at n bytes followed by at least kMaxKey - n readable bytes
// (the decoder's padding, or a local buffer). Branch-free apart from the
// bucket walk: key lengths vary from field to field.
int exactField(const char* key, size_t n) {
  if (n == 0 || n >= kMaxKey) return -1;
  const unsigned c = static_cast<unsigned char>(key[0]) - 'a';
  if (c >= 26) return -1;
  const uint64_t* m = kKeyMasks.m[n];
  const uint64_t k0 = word(key) & m[0], k1 = word(key + 8) & m[1], k2 = word(key + 16) & m[2];
  for (int8_t f : kKeyIndex.slot[n][c]) {
    if (f < 0) break;
    const char* t = kKeyIndex.padded[f];
    if (((word(t) ^ k0) | (word(t + 8) ^ k1) | (word(t + 16) ^ k2)) == 0) return f;
  }
  return -1;
}

}  // namespace

// The known keys are all lower case, so the case-insensitive try is an exact
// match of the lower-cased key.
int fieldOf(std::string_view key) {
  int f = exactField(key.data(), key.size());
  if (f >= 0 || key.size() >= kMaxKey) return f;
  char low[kMaxKey] = {};
  bool changed = false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
      changed = true;
    }
    low[i] = c;
  }
  return changed ? exactField(low, key.size()) : -1;
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
const char* scanJSONNumber(const char* p, const char* e) {
  auto digit = [&] { return p != e && static_cast<unsigned>(*p - '0') <= 9; };
  if (p != e && *p == '-') ++p;
  if (!digit()) return nullptr;
  if (*p++ != '0')
    while (digit()) ++p;
  if (p != e && *p == '.') {
    ++p;
    if (!digit()) return nullptr;
    while (digit()) ++p;
  }
  if (p != e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != e && (*p == '+' || *p == '-')) ++p;
    if (!digit()) return nullptr;
    while (digit()) ++p;
  }
  return p;
}

bool isJSONNumber(std::string_view s) {
  return scanJSONNumber(s.data(), s.data() + s.size()) == s.data() + s.size();
}

bool isKey(std::string_view key, int f) {
  if (key.size() != kKeys[f].size()) return false;
  const uint64_t* m = kKeyMasks.m[key.size()];
  const char* t = kKeyIndex.padded[f];
  const char* k = key.data();
  return (((word(k) & m[0]) ^ word(t)) | ((word(k + 8) & m[1]) ^ word(t + 8)) |
          ((word(k + 16) & m[2]) ^ word(t + 16))) == 0;
}

}  // namespace kestrovan::parse
