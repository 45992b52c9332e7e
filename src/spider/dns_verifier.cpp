#include "spider/dns_verifier.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread.h"

namespace kestrovan::spider {
namespace {

// PTR names looked up forward per address at most: an address with dozens of
// reverse names is not a crawler's.
constexpr size_t kMaxNames = 4;

double steadySec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The canonical text of an IPv4 or IPv6 address, or "" when it is none.
std::string canonical(std::string_view addr) {
  if (addr.empty() || addr.size() >= INET6_ADDRSTRLEN) return "";
  char in[INET6_ADDRSTRLEN];
  std::memcpy(in, addr.data(), addr.size());
  in[addr.size()] = '\0';
  unsigned char bin[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, in, bin) == 1) return inet_ntop(AF_INET, bin, out, sizeof out);
  if (inet_pton(AF_INET6, in, bin) == 1) return inet_ntop(AF_INET6, bin, out, sizeof out);
  return "";
}

// "1.2.3.4" -> "4.3.2.1.in-addr.arpa"; IPv6 as nibbles under ip6.arpa.
std::string reverseName(const std::string& addr) {
  unsigned char b[sizeof(in6_addr)];
  std::string out;
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) {
    for (int i = 3; i >= 0; --i) out += std::to_string(b[i]) + ".";
    return out + "in-addr.arpa";
  }
  if (inet_pton(AF_INET6, addr.c_str(), b) == 1) {
    for (int i = 15; i >= 0; --i) {
      out += text::kHexDigits[b[i] & 15];
      out += '.';
      out += text::kHexDigits[b[i] >> 4];
      out += '.';
    }
    return out + "ip6.arpa";
  }
  return "";
}

// Lookups through the resolver library with a state of their own per call,
// so the threads share nothing and a configured server replaces resolv.conf.
class DNSResolver : public Resolver {
 public:
  explicit DNSResolver(std::optional<sockaddr_in> server) : server_(server) {}

  Answer Reverse(const std::string& addr) override {
    const std::string q = reverseName(addr);
    if (q.empty()) return {true, {}};
    return query(q, ns_t_ptr);
  }

  Answer Forward(const std::string& name) override {
    Answer a4 = query(name, ns_t_a);
    Answer a6 = query(name, ns_t_aaaa);
    Answer out{a4.ok || a6.ok, std::move(a4.names)};
    out.names.insert(out.names.end(), a6.names.begin(), a6.names.end());
    return out;
  }

 private:
  Answer query(const std::string& name, int type) {
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return {};
    if (server_) {
      st.nscount = 1;
      st.nsaddr_list[0] = *server_;
    }
    // One try of 2 seconds per server: a lookup that fails is asked again
    // minutes later, and a stopping command waits for the query under way.
    st.retrans = 2;
    st.retry = 1;
    st.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
    unsigned char buf[4096];
    const int n = res_nquery(&st, name.c_str(), ns_c_in, type, buf, sizeof buf);
    const int herr = st.res_h_errno;
    Answer out;
    if (n < 0) {
      // No such name or no such record is an answer; anything else is not.
      out.ok = herr == HOST_NOT_FOUND || herr == NO_DATA;
      res_nclose(&st);
      return out;
    }
    // The resolver reports the whole reply's length even when it was cut to
    // fit the buffer (a large answer over TCP); parse only what was kept.
    ns_msg msg;
    if (ns_initparse(buf, std::min(n, static_cast<int>(sizeof buf)), &msg) == 0) {
      out.ok = true;
      for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != type) continue;
        char text[NS_MAXDNAME];
        if (type == ns_t_ptr) {
          if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), text, sizeof text) >= 0)
            out.names.emplace_back(text);
        } else if (type == ns_t_a && ns_rr_rdlen(rr) == 4) {
          out.names.emplace_back(inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text));
        } else if (type == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
          out.names.emplace_back(inet_ntop(AF_INET6, ns_rr_rdata(rr), text, sizeof text));
        }
      }
    }
    res_nclose(&st);
    return out;
  }

  std::optional<sockaddr_in> server_;  // none: the servers of resolv.conf
};

}  // namespace

Result<sockaddr_in> ParseDNSServer(std::string_view server) {
  std::string_view host = server, port_text;
  if (auto colon = server.rfind(':'); colon != std::string_view::npos) {
    host = server.substr(0, colon);
    port_text = server.substr(colon + 1);
  }
  int port = 53;
  if (!port_text.empty() || host.size() != server.size()) {
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 65535)
        return Fail(fmt::format("DNS 服务器端口无效: {}", server));
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return Fail(fmt::format("DNS 服务器端口无效: {}", server));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1)
    return Fail(fmt::format("DNS 服务器须为 IPv4 地址[:端口]: {}", server));
  return a;
}

Result<std::unique_ptr<Resolver>> NewDNSResolver(std::string_view server) {
  if (server.empty()) return std::make_unique<DNSResolver>(std::nullopt);
  KV_ASSIGN(addr, ParseDNSServer(server));
  return std::make_unique<DNSResolver>(addr);
}

bool NameInDomains(std::string_view name, std::string_view domains) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!domains.empty()) {
    const size_t sp = domains.find(' ');
    const std::string_view d = domains.substr(0, sp);
    domains = sp == std::string_view::npos ? std::string_view() : domains.substr(sp + 1);
    if (d.empty() || name.size() < d.size()) continue;
    // The domain itself, or a name under it (a dot before the suffix).
    const size_t cut = name.size() - d.size();
    if (text::EqualFold(name.substr(cut), d) && (cut == 0 || name[cut - 1] == '.')) return true;
  }
  return false;
}

DNSVerifier::DNSVerifier(std::unique_ptr<Resolver> resolver, VerifierOptions opts)
    : resolver_(std::move(resolver)), opts_(std::move(opts)) {
  if (opts_.threads < 1) opts_.threads = 1;
  if (opts_.queue < 1) opts_.queue = 1;
  if (opts_.max_entries < 1) opts_.max_entries = 1;
  if (opts_.lookups_per_sec <= 0) opts_.lookups_per_sec = 1;
  // The resolver threads take no signals (base/thread.h).
  for (int i = 0; i < opts_.threads; ++i)
    threads_.push_back(threads::StartWithSignalsBlocked([this] { work(); }));
}

DNSVerifier::~DNSVerifier() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    stopping_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

int64_t DNSVerifier::now() const {
  if (opts_.now) return opts_.now();
  return static_cast<int64_t>(steadySec());
}

bool DNSVerifier::Verify(std::string_view client_addr, std::string_view domain) {
  std::string addr = canonical(client_addr);
  if (addr.empty()) return true;  // not an address: nothing to check against
  const int64_t t = now();
  std::lock_guard l(mu_);
  auto it = cache_.find(addr);
  if (it == cache_.end()) {
    while (cache_.size() >= opts_.max_entries && !order_.empty()) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(addr);
    it = cache_.emplace(addr, Entry{}).first;
  }
  Entry& e = it->second;
  if (!e.queued && e.expires <= t) {
    if (queue_.size() >= opts_.queue) {
      ++stats_.dropped;
    } else {
      e.queued = true;
      queue_.push_back(addr);
      wake_.notify_one();
    }
  }
  if (!e.known) return true;
  for (const std::string& name : e.names)
    if (NameInDomains(name, domain)) return true;
  return false;
}

void DNSVerifier::work() {
  std::unique_lock l(mu_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    const double t = steadySec();
    if (t < next_slot_) {
      wake_.wait_for(l, std::chrono::duration<double>(next_slot_ - t), [&] { return stop_; });
      continue;
    }
    next_slot_ = std::max(next_slot_, t) + 1.0 / opts_.lookups_per_sec;
    std::string addr = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    l.unlock();
    lookup(addr);
    l.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

void DNSVerifier::lookup(const std::string& addr) {
  Resolver::Answer ptr = resolver_->Reverse(addr);
  bool ok = ptr.ok;
  std::vector<std::string> confirmed;
  if (ptr.names.size() > kMaxNames) ptr.names.resize(kMaxNames);
  for (const std::string& name : ptr.names) {
    // Stopping: the verdict is not needed any more, and each query may wait
    // for its timeout.
    if (stopping_.load(std::memory_order_relaxed)) return;
    Resolver::Answer fwd = resolver_->Forward(name);
    if (!fwd.ok) {
      ok = false;
      continue;
    }
    for (const std::string& a : fwd.names)
      if (canonical(a) == addr) {
        std::string n = text::ToLower(name);
        if (!n.empty() && n.back() == '.') n.pop_back();
        confirmed.push_back(std::move(n));
        break;
      }
  }
  // A confirmed name is a verdict even when another name's lookup failed.
  if (!confirmed.empty()) ok = true;
  const int64_t t = now();
  std::lock_guard l(mu_);
  ++stats_.lookups;
  if (!ok) ++stats_.failed;
  auto it = cache_.find(addr);
  if (it == cache_.end()) return;  // evicted meanwhile
  Entry& e = it->second;
  e.queued = false;
  if (ok) {
    e.known = true;
    e.names = std::move(confirmed);
    e.expires = t + opts_.ttl_sec;
  } else {
    // Don't know: keep an earlier verdict, ask again later.
    e.expires = t + opts_.retry_sec;
  }
}

DNSVerifier::Stats DNSVerifier::GetStats() const {
  std::lock_guard l(mu_);
  Stats s = stats_;
  s.entries = cache_.size();
  s.queued = queue_.size();
  return s;
}

void DNSVerifier::WaitIdle() {
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return stop_ || (queue_.empty() && busy_ == 0); });
}

}  // namespace kestrovan::spider
