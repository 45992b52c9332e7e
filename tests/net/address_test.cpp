/*
 * Table-driven tests for endpoint parsing, the sender allow list, sender address text and the
 * exposure check, all run without sockets. The `addr` helper turns an address literal into a
 * `SenderAddr` through a `sockaddr_storage`, the same route a received packet's source takes.
 * Across the tables, an IPv4-mapped IPv6 address is expected to print, compare and match as the
 * plain IPv4 address. Any open address must either name senders with `-allow` or, for TLS only,
 * require client certificates.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "net/listener.h"

namespace kestrovan::net {
namespace {

SenderAddr addr(const std::string& text) {
  // Zero-initialised, so the port and every field not set below stay 0.
  sockaddr_storage ss{};
  if (text.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
  }
  // The sockaddr is passed as a generic `sockaddr`, so `Of` must pick the family from its family
  // field.
  return SenderAddr::Of(reinterpret_cast<const sockaddr*>(&ss));
}

TEST(ParseEndpoint, Forms) {
  struct Case {
    std::string in;
    std::string want;  // ToString(), or "" for an error
    bool loopback;
    bool any;
  } cases[] = {
      {"127.0.0.1:5140", "127.0.0.1:5140", true, false},
      {"127.8.9.1:1", "127.8.9.1:1", true, false},
      {" 192.0.2.1:514 ", "192.0.2.1:514", false, false},
      {"[::1]:5140", "[::1]:5140", true, false},
      {"[2001:db8::7]:6514", "[2001:db8::7]:6514", false, false},
      {"[::ffff:127.0.0.1]:9", "127.0.0.1:9", true, false},
      {":514", "0.0.0.0:514", false, true},
      {"0.0.0.0:0", "0.0.0.0:0", false, true},
      {"[::]:514", "[::]:514", false, true},
      {"localhost:80", "", true, false},  // resolved: 127.0.0.1 or ::1
      {"127.0.0.1", "", false, false},
      {"127.0.0.1:65536", "", false, false},
      {"127.0.0.1:-1", "", false, false},
      {"127.0.0.1:x", "", false, false},
      {"::1:514", "", false, false},
      {"[::1]514", "", false, false},
      {"", "", false, false},
      {"no-such-host.invalid:514", "", false, false},
  };
  for (const Case& c : cases) {
    auto e = ParseEndpoint(c.in);
    // Resolution may give either family, so the text cannot be fixed; only loopback and the port
    // are checked.
    if (c.in == "localhost:80") {
      ASSERT_TRUE(e) << e.error().message;
      EXPECT_TRUE(e->IsLoopback());
      EXPECT_EQ(e->Port(), 80);
      continue;
    }
    // An empty expected text means parsing must fail; the loopback and any flags are then ignored.
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.in;
      continue;
    }
    // ASSERT ends the test on an unexpected failure, so the dereferences below never touch an
    // error value.
    ASSERT_TRUE(e) << c.in << ": " << e.error().message;
    EXPECT_EQ(e->ToString(), c.want) << c.in;
    EXPECT_EQ(e->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(e->IsAny(), c.any) << c.in;
  }
}

TEST(AllowList, Networks) {
  struct Case {
    std::string list;
    std::string sender;
    bool allowed;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits ignored
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {" 10.0.0.0/8 , 2001:db8::/32 ", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},  // an IPv4 sender on a dual-stack socket
      {"::/0", "10.0.0.1", true},
  };
  for (const Case& c : cases) {
    auto l = AllowList::Parse(c.list);
    ASSERT_TRUE(l) << c.list << ": " << l.error().message;
    EXPECT_EQ(l->Allows(addr(c.sender)), c.allowed) << c.list << " " << c.sender;
  }
  // A whole list is rejected by an empty entry, a prefix wider than its family (33 for IPv4, 129
  // for IPv6), or one bad member among good ones.
  for (const char* bad : {"", ",", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/x", "nope",
                          "10.0.0.0/8,300.0.0.1"})
    EXPECT_FALSE(AllowList::Parse(bad)) << bad;
}

TEST(SenderAddr, Text) {
  EXPECT_EQ(addr("192.0.2.1").ToString(), "192.0.2.1");
  EXPECT_EQ(addr("::ffff:192.0.2.1").ToString(), "192.0.2.1");
  EXPECT_TRUE(addr("::ffff:192.0.2.1").IsV4());
  EXPECT_EQ(addr("2001:db8::1").ToString(), "2001:db8::1");
  EXPECT_FALSE(addr("2001:db8::1").IsV4());
  // The mapped and plain forms must count as one sender.
  EXPECT_EQ(addr("192.0.2.1"), addr("::ffff:192.0.2.1"));
}

// An address others can reach needs someone named who may send.
TEST(CheckExposure, RefusesOpenAddressesWithoutAllow) {
  // The result is dereferenced unchecked, so each literal in this table must parse.
  const auto ep = [](const char* t) { return *ParseEndpoint(t); };
  struct Case {
    std::string name;
    NetOptions o;
    bool ok;
  } cases[] = {
      {"loopback udp", {.udp = {ep("127.0.0.1:1")}}, true},
      {"loopback tcp v6", {.tcp = {ep("[::1]:1")}}, true},
      {"any udp", {.udp = {ep("0.0.0.0:1")}}, false},
      {"public tcp", {.tcp = {ep("192.0.2.1:1")}}, false},
      {"tls without client certificates", {.tls = {ep("0.0.0.0:1")}}, false},
      {"tls with client certificates",
       {.tls = {ep("0.0.0.0:1")}, .tls_files = {"c", "k", "ca"}},
       true},
      {"client certificates do not cover udp",
       {.udp = {ep("0.0.0.0:1")}, .tls = {ep("0.0.0.0:2")}, .tls_files = {"c", "k", "ca"}},
       false},
      {"allow list", {.udp = {ep("0.0.0.0:1")}, .allow = *AllowList::Parse("10.0.0.0/8")}, true},
  };
  for (const Case& c : cases) {
    // Client certificates cover only TLS endpoints, so an open UDP endpoint in the same options
    // still causes a refusal.
    const Status st = CheckExposure(c.o);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      // A refusal must mention -allow, the flag that lets the address start.
      EXPECT_NE(st.error().message.find("-allow"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrovan::net
