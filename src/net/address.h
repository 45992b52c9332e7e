// Network addresses of the syslog inputs: where a listener binds
// ("HOST:PORT"), who may send to it (`-allow` CIDR lists), and the sender
// keys the accounting uses.
//
// Threads: Endpoint and AllowList are values; once built they are only
// read, from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrovan::net {

// A socket address (IPv4 or IPv6) to bind.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int family() const { return addr.ss_family; }
  uint16_t Port() const;
  // Every address of the machine (0.0.0.0 or ::).
  bool IsAny() const;
  // 127.0.0.0/8, ::1, or ::ffff:127.0.0.0/104.
  bool IsLoopback() const;
  // "127.0.0.1:5140", "[::1]:5140".
  std::string ToString() const;
};

// Reads "HOST:PORT": an IPv4 address, a bracketed IPv6 address ("[::1]:514"),
// a host name (resolved now, its first address taken), or ":PORT" for every
// IPv4 address. PORT 0 lets the system choose. Errors name the text.
Result<Endpoint> ParseEndpoint(std::string_view text);

// A sender's address as a fixed-size key: IPv4 addresses (also when they
// arrive IPv4-mapped on an IPv6 socket) as ::ffff:a.b.c.d.
struct SenderAddr {
  std::array<uint8_t, 16> bytes{};

  static SenderAddr Of(const sockaddr* sa);
  bool IsV4() const;
  // "192.0.2.1", "2001:db8::1".
  std::string ToString() const;
  friend bool operator==(const SenderAddr&, const SenderAddr&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const SenderAddr& a) {
    return H::combine(std::move(h), a.bytes);
  }
};

// Who may send: a list of networks. An empty list allows everyone (the
// command decides when that is acceptable).
class AllowList {
 public:
  // "10.0.0.0/8,192.0.2.7,2001:db8::/32": comma-separated networks, a bare
  // address meaning that one address; spaces around entries are ignored.
  static Result<AllowList> Parse(std::string_view text);

  bool empty() const { return nets_.empty(); }
  bool Allows(const SenderAddr& a) const;

 private:
  struct Net {
    SenderAddr base;  // masked
    int bits = 0;     // prefix length over the 128-bit form
  };
  std::vector<Net> nets_;
};

}  // namespace kestrovan::net
