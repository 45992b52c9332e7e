// listen's network inputs: the -udp, -tcp, -tls, -tls-cert, -tls-key,
// -tls-ca and -allow flags, their usage rules, and running the network
// input (net/listener.h) beside the unix socket's listener, both feeding one
// agent.
//
// Which inputs run: the network ones whose addresses are given, and the
// unix socket when -sock is given or no network address is (so that a
// plain `listen -db x` keeps listening on the default socket, and `listen
// -udp ...` alone does not also take over /tmp/kestrovan.sock).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/stop_signal.h"
#include "base/error.h"
#include "cli/flags.h"
#include "net/listener.h"

namespace kestrovan::cli {

struct ListenSettings;

// The flags' values, as typed.
struct NetSettings {
  std::string udp;       // -udp: UDP addresses, "HOST:PORT[,HOST:PORT...]"
  std::string tcp;       // -tcp: TCP addresses (TLS when -tls-cert is given and -tls is not)
  std::string tls;       // -tls: TCP addresses speaking TLS, beside plain -tcp ones
  std::string tls_cert;  // -tls-cert: PEM certificate chain
  std::string tls_key;   // -tls-key: PEM private key
  std::string tls_ca;    // -tls-ca: PEM CA; clients must present a certificate it signed
  std::string allow;     // -allow: networks that may send, "CIDR[,CIDR...]"

  bool unix_socket = true;  // set by the parse step: the unix socket is listened on too
  net::NetOptions options;  // set by the parse step from the flags (addresses resolved)

  bool Any() const { return !options.udp.empty() || !options.tcp.empty() || !options.tls.empty(); }
};

void DeclareNetFlags(FlagSet& fs, NetSettings& s);

// Checks the flags after parsing (`fs` tells whether -sock was given) and
// fills s.options and s.unix_socket. On a usage error prints the message to
// standard error and returns 2: a malformed address or network, TLS files
// without a TLS address or a TLS address without its files, and an address
// others can reach with nobody named who may send (net::CheckExposure).
std::optional<int> ParseNetFlags(const FlagSet& fs, NetSettings& s);

// What the start-up line names: the socket path and/or the network addresses.
std::string ListenTargets(const std::string& sock, const NetSettings& s);

// Runs `unix_listen` (the unix socket's listener on `stop`, when
// s.net.unix_socket) and the network inputs (when any) side by side until
// `stop` fires; the network inputs are bound first, and when either fails
// to start, the other is stopped. Prints the network inputs'
// readiness and, at the end, their senders' totals. Returns the first
// failure, else the listeners' results.
Status RunListeners(const ListenSettings& s, agent::Agent& agent, agent::StopSignal& stop,
                    const std::function<Status()>& unix_listen);

}  // namespace kestrovan::cli
