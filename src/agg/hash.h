// The aggregator's hash and cut helpers: 64-bit FNV-1a for the unique sets,
// MD5 keys for visitor sessions, and the 512-byte cut applied to long texts
// (user agents, referers, paths, session URIs) before they are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::agg {

inline constexpr uint64_t kFNVOffset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

// Continues a 64-bit FNV-1a hash `h` over the bytes of `s`; lets a caller hash
// a concatenation without building it.
inline uint64_t fnvAppend(uint64_t h, std::string_view s) {
  for (unsigned char b : s) {
    h ^= b;
    h *= kFNVPrime;
  }
  return h;
}

// 64-bit FNV-1a of the bytes of `s`; the empty text hashes to the offset basis.
inline uint64_t hash64(std::string_view s) { return fnvAppend(kFNVOffset, s); }

// MD5 over the parts joined by one zero byte (none before the first part or
// after the last), as 32 lowercase hex digits. Thread-safe.
std::string hashKey(std::span<const std::string_view> parts);
// The same digest as 16 bytes, and its hex text.
void hashKeyDigest(std::span<const std::string_view> parts, unsigned char out[16]);
std::string hexDigest(const unsigned char digest[16]);
inline std::string hashKey(std::initializer_list<std::string_view> parts) {
  return hashKey(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// Bytes kept of a long text used as a key or stored value.
inline constexpr size_t kCutBytes = 512;

// The first 512 bytes of `s` (all of it when shorter): a plain byte cut that
// may split a multi-byte character. The view points into `s`.
inline std::string_view truncate(std::string_view s) {
  return s.size() > kCutBytes ? s.substr(0, kCutBytes) : s;
}

}  // namespace kestrovan::agg
