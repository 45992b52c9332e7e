#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/temp_dir.h"

namespace kestrovan::testing {
namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Whether a socket of `type` can be bound to 127.0.0.1:`port` (0: any
// port); the port bound, or 0.
int bindLoopback(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    bound = ntohs(a.sin_port);
  close(fd);
  return bound;
}

// A port on 127.0.0.1 free a moment ago for both UDP and TCP (dnsmasq takes
// both); 0 when none was found.
int freePort() {
  for (int i = 0; i < 20; ++i) {
    const int port = bindLoopback(SOCK_DGRAM, 0);
    if (port != 0 && bindLoopback(SOCK_STREAM, port) == port) return port;
  }
  return 0;
}

// "d.c.b.a.in-addr.arpa" of the IPv4 address "a.b.c.d".
std::string reverseName(const std::string& ipv4) {
  std::vector<std::string> parts;
  std::stringstream in(ipv4);
  for (std::string p; std::getline(in, p, '.');) parts.push_back(p);
  std::string name;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) name += *it + ".";
  return name + "in-addr.arpa";
}

}  // namespace

bool LocalDNSServer::Available() { return access(kDnsmasq, X_OK) == 0; }

std::unique_ptr<LocalDNSServer> LocalDNSServer::Start(const std::string& dir,
                                                      std::string_view hosts,
                                                      const std::vector<ReverseOnly>& reverse_only,
                                                      std::string* error) {
  const std::string hosts_file = dir + "/dns-hosts";
  WriteFile(hosts_file, hosts);
  // Another test may take the chosen port before dnsmasq binds it: then a
  // new port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto s = startOn(freePort(), hosts_file, reverse_only, error);
    if (s || error->find("Address already in use") == std::string::npos) return s;
  }
  return nullptr;
}

std::unique_ptr<LocalDNSServer> LocalDNSServer::startOn(
    int port, const std::string& hosts_file, const std::vector<ReverseOnly>& reverse_only,
    std::string* error) {
  std::unique_ptr<LocalDNSServer> s(new LocalDNSServer());
  s->port_ = port;
  if (s->port_ == 0) {
    *error = "no free port on 127.0.0.1";
    return nullptr;
  }
  // Only the given records: no /etc/hosts, no upstream servers, and the
  // reverse and .com zones answered locally (an unknown name is "no such
  // name", not a query passed on).
  std::vector<std::string> argv{kDnsmasq,
                                "--keep-in-foreground",
                                "--conf-file=/dev/null",
                                "--no-resolv",
                                "--no-hosts",
                                "--addn-hosts=" + hosts_file,
                                "--listen-address=127.0.0.1",
                                "--bind-interfaces",
                                "--port=" + std::to_string(s->port_),
                                "--user=root",
                                "--group=root",
                                "--pid-file=",
                                "--log-facility=-",
                                "--local=/arpa/",
                                "--local=/com/"};
  for (const ReverseOnly& r : reverse_only)
    argv.push_back("--ptr-record=" + reverseName(r.ipv4) + "," + r.name);
  s->proc_ = ChildProcess::Start(argv);
  if (!s->proc_) {
    *error = "cannot start dnsmasq";
    return nullptr;
  }
  if (!s->proc_->WaitForOutput("started", std::chrono::seconds(20), true)) {
    *error = "dnsmasq did not start: " + s->proc_->Wait().err;
    return nullptr;
  }
  return s;
}

}  // namespace kestrovan::testing
