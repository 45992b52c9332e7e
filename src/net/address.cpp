/*
 * Parses listener addresses and allow lists, and turns socket addresses into 16-byte sender keys.
 * ParseEndpoint splits HOST:PORT and tries an IPv4 literal, then an IPv6 literal, then name
 * resolution, building the sockaddr through v4 or v6. SenderAddr stores IPv4 under the ::ffff:
 * prefix, so both families compare as one 128-bit form. AllowList keeps each network masked on
 * that form, with IPv4 prefix lengths shifted up by 96. Allows masks the sender the same way and
 * compares.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace kestrovan::net {
namespace {

constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// At most five digits keeps v from overflowing before the range check. "", "+1" and "65536" are
// all rejected.
bool parsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Writes into the zeroed sockaddr_storage; len tells bind how many bytes of it count.
Endpoint v4(const in_addr& a, uint16_t port) {
  Endpoint e;
  auto* sin = reinterpret_cast<sockaddr_in*>(&e.addr);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  sin->sin_port = htons(port);
  e.len = sizeof(sockaddr_in);
  return e;
}

Endpoint v6(const in6_addr& a, uint16_t port) {
  Endpoint e;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = a;
  sin6->sin6_port = htons(port);
  e.len = sizeof(sockaddr_in6);
  return e;
}

// An address without a prefix, as a SenderAddr.
bool parseAddr(std::string_view text, SenderAddr& out) {
  // inet_pton needs a NUL-terminated string, so text too long for any address is refused before
  // the copy.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a4;
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    out = {};
    std::memcpy(out.bytes.data(), kV4Mapped, 12);
    std::memcpy(out.bytes.data() + 12, &a4, 4);
    return true;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, buf, &a6) == 1) {
    // All 16 bytes are overwritten, so out needs no clearing first.
    std::memcpy(out.bytes.data(), &a6, 16);
    return true;
  }
  return false;
}

void mask(SenderAddr& a, int bits) {
  for (int i = 0; i < 16; ++i) {
    // keep is the number of prefix bits that fall in byte i, clamped to 0..8. For bits=20, bytes 0
    // and 1 keep 8, byte 2 keeps 4 (mask 0xf0), and later bytes keep 0 and are cleared.
    const int keep = std::max(0, std::min(8, bits - 8 * i));
    a.bytes[static_cast<size_t>(i)] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
}

}  // namespace

uint16_t Endpoint::Port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

bool Endpoint::IsAny() const {
  if (family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (family() == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
  return false;
}

bool Endpoint::IsLoopback() const {
  // Going through SenderAddr lets plain IPv4 and v4-mapped IPv6 share one test; byte 12 is the
  // first IPv4 octet.
  const SenderAddr a = SenderAddr::Of(reinterpret_cast<const sockaddr*>(&addr));
  if (a.IsV4()) return a.bytes[12] == 127;
  static constexpr uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes.data(), kLoop6, 16) == 0;
}

std::string Endpoint::ToString() const {
  const std::string host = SenderAddr::Of(reinterpret_cast<const sockaddr*>(&addr)).ToString();
  // Only IPv6 text containing ':' needs brackets to keep the port's colon apart. A v4-mapped
  // address prints dotted and gets none.
  if (family() == AF_INET6 && host.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", host, Port());
  return fmt::format("{}:{}", host, Port());
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  std::string_view host, port_text;
  // "[::1]:514" gives host "::1" and port "514"; a ':' must follow the ']' directly.
  if (!t.empty() && t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':')
      return Fail(fmt::format("地址不合法: {}（IPv6 应写作 [地址]:端口）", text));
    host = t.substr(1, close - 1);
    port_text = t.substr(close + 2);
  } else {
    // The last colon splits host from port. An unbracketed IPv6 such as "::1:514" leaves a colon
    // in the host and is refused.
    const size_t colon = t.rfind(':');
    if (colon == std::string_view::npos)
      return Fail(fmt::format("地址不合法: {}（应为 主机:端口）", text));
    host = t.substr(0, colon);
    port_text = t.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return Fail(fmt::format("地址不合法: {}（IPv6 应写作 [地址]:端口）", text));
  }
  uint16_t port = 0;
  if (!parsePort(port_text, port)) return Fail(fmt::format("端口不合法: {}", text));
  if (host.empty()) return v4(in_addr{htonl(INADDR_ANY)}, port);
  const std::string h(host);
  in_addr a4;
  // Literals are tried first, so an address written as numbers never goes to the resolver.
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return v4(a4, port);
  in6_addr a6;
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return v6(a6, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr)
    return Fail(fmt::format("无法解析主机 {}: {}", h, rc != 0 ? ::gai_strerror(rc) : "无地址"));
  Endpoint e;
  // Only the first result is used; any family other than AF_INET is read as IPv6.
  if (res->ai_family == AF_INET) {
    e = v4(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, port);
  } else {
    e = v6(reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, port);
  }
  ::freeaddrinfo(res);
  return e;
}

SenderAddr SenderAddr::Of(const sockaddr* sa) {
  SenderAddr a;
  // For any other family, bytes keep their default value.
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), kV4Mapped, 12);
    std::memcpy(a.bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return a;
}

// An address received as ::ffff:a.b.c.d on an IPv6 socket also counts as IPv4.
bool SenderAddr::IsV4() const { return std::memcmp(bytes.data(), kV4Mapped, 12) == 0; }

std::string SenderAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

Result<AllowList> AllowList::Parse(std::string_view text) {
  AllowList list;
  // Entries are split on commas; empty ones, as in "a,,b" or a trailing comma, are skipped.
  for (std::string_view rest = text; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view entry = text::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    Net n;
    if (!parseAddr(entry.substr(0, slash), n.base))
      return Fail(fmt::format("-allow 的网段不合法: {}", entry));
    // The prefix limit follows the entry's family: /33 is refused for IPv4 but allowed for IPv6.
    const int width = n.base.IsV4() ? 32 : 128;
    int bits = width;
    if (slash != std::string_view::npos) {
      const auto v = text::ParseInt64(entry.substr(slash + 1));
      if (!v || *v < 0 || *v > width)
        return Fail(fmt::format("-allow 的前缀长度不合法: {}", entry));
      bits = static_cast<int>(*v);
    }
    n.bits = bits + (128 - width);
    mask(n.base, n.bits);
    list.nets_.push_back(n);
  }
  // Text of only commas and spaces is an error rather than an empty list, which would allow
  // everyone.
  if (list.nets_.empty()) return Fail("-allow 没有给出网段");
  return list;
}

bool AllowList::Allows(const SenderAddr& a) const {
  for (const Net& n : nets_) {
    // Each network masks its own copy of the sender; the first match wins.
    SenderAddr m = a;
    mask(m, n.bits);
    if (m == n.base) return true;
  }
  return false;
}

}  // namespace kestrovan::net
