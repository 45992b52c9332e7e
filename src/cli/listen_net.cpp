/*
 * Turns listen's network flags into net::NetOptions and runs the network listener beside the unix
 * socket listener. DeclareNetFlags binds the flags to NetSettings, and ParseNetFlags resolves and
 * checks them into s.options and decides s.unix_socket. ListenTargets names the inputs for the
 * start-up line. RunListeners starts the network thread, waits for it to bind, then runs the unix
 * listener on the calling thread. Both listeners share one agent and one StopSignal, and
 * ParseNetFlags must run before the other two because they read what it sets.
 */
#include "cli/listen_net.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/ingest_setup.h"
#include "daemon/notify.h"

namespace kestrovan::cli {
namespace {

// The addresses of a comma-separated list; errors name the flag.
Result<std::vector<net::Endpoint>> endpoints(std::string_view flag, std::string_view list) {
  std::vector<net::Endpoint> out;
  // Splits on commas, skipping entries of only spaces or tabs, so an empty list gives no addresses
  // and "a:1,,b:2" gives two.
  for (std::string_view rest = list; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (one.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto e = net::ParseEndpoint(one);
    // The flag's name with its dash, e.g. "-udp", wraps the address parser's error.
    if (!e) return Fail(Error::Wrap(fmt::format("-{}", flag), e.error()));
    out.push_back(*e);
  }
  return out;
}

// A usage error has exit status 2, the same as a flag error from ParseOrReport.
int usage(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 2;
}

// A UDP socket whose receive buffer is smaller than asked loses datagrams
// in bursts before anything here can count them per sender: said at once,
// with the setting that allows more.
void reportBuffer(const net::BoundInput& b) {
  // Silent for TCP and TLS inputs, for a buffer at least as large as asked, and when no positive
  // size was read.
  if (b.transport != net::Transport::kUDP || b.buffer >= b.wanted || b.buffer <= 0) return;
  fmt::print(stderr,
             "警告：UDP {} 的接收缓冲区只有 {} 字节（想要 {}），突发流量时内核会丢弃数据报"
             "（计入发送方 * 的丢失数）；以 root 运行 listen 或执行 `sysctl -w "
             "net.core.rmem_max={}` 后重启可加大\n",
             b.local.ToString(), b.buffer, b.wanted, b.wanted);
}

// Every row is added to the totals, the "*" row included, but only rows with a real address count
// as senders.
void printTotals(const net::SenderTable& table) {
  store::SenderRow sum;
  int senders = 0;
  for (uint32_t i = 0; i < table.Size(); ++i) {
    const store::SenderRow r = table.at(i).Row();
    if (r.address != "*") ++senders;
    sum.received += r.received;
    sum.parsed += r.parsed;
    sum.failed += r.failed;
    sum.lost += r.lost;
    sum.refused += r.refused;
  }
  fmt::print("网络：发送方 {} 个，收到 {} 行（解析成功 {}，失败 {}），丢失 {}，拒绝 {}\n", senders,
             sum.received, sum.parsed, sum.failed, sum.lost, sum.refused);
}

}  // namespace

void DeclareNetFlags(FlagSet& fs, NetSettings& s) {
  fs.String(&s.udp, "udp", s.udp, "接收 syslog 的 UDP 地址 HOST:PORT（逗号分隔可多个）");
  fs.String(&s.tcp, "tcp", s.tcp,
            "接收 syslog 的 TCP 地址 HOST:PORT（给出 -tls-cert 而无 -tls 时为 TLS）");
  fs.String(&s.tls, "tls", s.tls, "接收 syslog 的 TLS 地址 HOST:PORT（与明文 -tcp 并用时）");
  fs.String(&s.tls_cert, "tls-cert", s.tls_cert, "TLS 证书（PEM）");
  fs.String(&s.tls_key, "tls-key", s.tls_key, "TLS 私钥（PEM）");
  fs.String(&s.tls_ca, "tls-ca", s.tls_ca, "要求客户端证书，由此 CA（PEM）签发");
  fs.String(&s.allow, "allow", s.allow, "允许发送的网段 CIDR（逗号分隔），其余丢弃并计数");
}

std::optional<int> ParseNetFlags(const FlagSet& fs, NetSettings& s) {
  net::NetOptions& o = s.options;
  // All three lists are parsed before any TLS rule is checked, so a malformed address is reported
  // first.
  auto udp = endpoints("udp", s.udp);
  if (!udp) return usage(udp.error().message);
  auto tcp = endpoints("tcp", s.tcp);
  if (!tcp) return usage(tcp.error().message);
  auto tls = endpoints("tls", s.tls);
  if (!tls) return usage(tls.error().message);
  o.udp = std::move(*udp);
  // files is true when any TLS file is given; certificate and key must then come together, so
  // -tls-ca alone fails here.
  const bool files = !s.tls_cert.empty() || !s.tls_key.empty() || !s.tls_ca.empty();
  if (files && (s.tls_cert.empty() || s.tls_key.empty()))
    return usage("TLS 需要同时给出 -tls-cert 与 -tls-key");
  // Plain -tcp stays TCP when -tls gives the TLS addresses or no TLS files exist; otherwise, e.g.
  // -tcp :6514 -tls-cert c -tls-key k, the -tcp addresses are moved into the TLS list instead.
  if (!tls->empty() || !files) {
    o.tcp = std::move(*tcp);
    o.tls = std::move(*tls);
  } else {
    o.tls = std::move(*tcp);  // -tcp with certificates speaks TLS
  }
  // Run after the move, these checks reject -tls without files, and files with neither a -tcp nor
  // a -tls address.
  if (!o.tls.empty() && !files) return usage("-tls 需要 -tls-cert 与 -tls-key");
  if (files && o.tls.empty()) return usage("-tls-cert、-tls-key、-tls-ca 需要 -tcp 或 -tls 地址");
  o.tls_files = {s.tls_cert, s.tls_key, s.tls_ca};
  if (!s.allow.empty()) {
    auto allow = net::AllowList::Parse(s.allow);
    if (!allow) return usage(allow.error().message);
    o.allow = std::move(*allow);
  }
  // The exposure check runs last so that it sees the final address lists and the allow list.
  if (auto st = net::CheckExposure(o); !st) return usage(st.error().message);
  // IsSet tells an explicit -sock from its default, even when both give the same path; with
  // neither -sock nor any network address, the unix socket is the only input.
  s.unix_socket = fs.IsSet("sock") || !s.Any();
  return std::nullopt;
}

// The names are joined with "、": the socket path first when it runs, then each address as "udp ",
// "tcp " or "tls " followed by its text.
std::string ListenTargets(const std::string& sock, const NetSettings& s) {
  std::string out = s.unix_socket ? sock : "";
  const auto add = [&](std::string_view scheme, const std::vector<net::Endpoint>& eps) {
    for (const net::Endpoint& e : eps) {
      if (!out.empty()) out += "、";
      out += fmt::format("{} {}", scheme, e.ToString());
    }
  };
  add("udp", s.options.udp);
  add("tcp", s.options.tcp);
  add("tls", s.options.tls);
  return out;
}

Status RunListeners(const ListenSettings& s, agent::Agent& agent, agent::StopSignal& stop,
                    const std::function<Status()>& unix_listen) {
  // With no network address, only the unix listener runs, on this thread.
  if (!s.net.Any()) return unix_listen();
  net::NetOptions o = s.net.options;
  o.db = s.db;
  o.say = PrintNotice;
  o.timed_flush = !s.net.unix_socket;  // the unix socket's listener flushes the agent then
  net::SenderTable senders;
  agent::StopSignal up;  // the network input is bound and ready, or has failed
  // up fires on success and on failure alike, so ready is what tells them apart once Wait returns.
  std::atomic<bool> ready{false};
  Status net_result;
  std::thread net_thread([&] {
    net_result = net::Listen(
        agent, o, senders,
        [&](std::span<const net::BoundInput> inputs) {
          for (const net::BoundInput& b : inputs) {
            reportBuffer(b);
            fmt::print("已就绪：接收 syslog {} {}\n", net::TransportName(b.transport),
                       b.local.ToString());
          }
          std::fflush(stdout);
          // With the unix socket too, its listener says ready once it is.
          if (!s.net.unix_socket)
            daemon::NotifyReady(fmt::format("监听 {}", ListenTargets(s.sock, s.net)));
          ready.store(true);
          up.Fire();
        },
        stop);
    // Fires once Listen has returned, so a failure to bind still wakes the waiter below.
    up.Fire();
  });
  // Blocks until the inputs are bound or Listen has returned.
  up.Wait();
  if (!ready.load()) {  // it could not bind: nothing else starts
    net_thread.join();
    return net_result;
  }
  Status unix_result;
  // The unix listener is not started if stop fired while the network inputs were binding.
  if (s.net.unix_socket && !stop.Fired()) {
    unix_result = unix_listen();
    if (!unix_result) stop.Fire();  // the socket could not be bound: the network input ends too
  }
  // Joining first means the sender counts are final before they are printed, and net_result is
  // read only after the thread that writes it has ended.
  net_thread.join();
  printTotals(senders);
  // A network failure takes precedence over the unix listener's result.
  if (!net_result) return net_result;
  return unix_result;
}

}  // namespace kestrovan::cli
