// A real DNS server on 127.0.0.1 for the crawler-verification tests:
// Debian's dnsmasq on a free UDP port, answering only from the records the
// test gives it (never forwarding a query off the machine).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace kestrovan::testing {

class LocalDNSServer {
 public:
  // An address whose reverse name is given without the name leading back to
  // it (the forward lookup of `name` gives only what `hosts` says, if anything).
  struct ReverseOnly {
    std::string ipv4;
    std::string name;
  };

  // True when dnsmasq is installed (scripts/setup.sh --test).
  static bool Available();

  // Starts the server in `dir` (a test's temporary directory) with `hosts`
  // ("address name" lines, answered both ways) and `reverse_only` records,
  // and waits until it has started. Null, with `error` set, on failure.
  static std::unique_ptr<LocalDNSServer> Start(const std::string& dir, std::string_view hosts,
                                               const std::vector<ReverseOnly>& reverse_only,
                                               std::string* error);

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form of the ingest commands' -dns flag.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  LocalDNSServer() = default;
  static std::unique_ptr<LocalDNSServer> startOn(int port, const std::string& hosts_file,
                                                 const std::vector<ReverseOnly>& reverse_only,
                                                 std::string* error);
  std::unique_ptr<ChildProcess> proc_;  // killed with the server object
  int port_ = 0;
};

}  // namespace kestrovan::testing
