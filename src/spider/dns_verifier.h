// Verification of crawler claims the way search engines document it: the
// client address's reverse name (PTR) must end in the operator's domain, and
// the forward lookup of that name must give the address back.
//
// Ingestion never waits for DNS: Verify answers from a per-address cache and,
// for an address not yet known, queues a lookup for a small pool of resolver
// threads and answers "genuine" until the verdict is in. The cache is bounded
// in entries (oldest first out) and its answers live for a time to live; the
// lookups are bounded per second and by a queue whose overflow is dropped
// (the address is queued again by a later request).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>

#include "base/error.h"
#include "spider/matcher.h"

namespace kestrovan::spider {

// Name lookups. Both may block; both are called from the resolver threads.
class Resolver {
 public:
  struct Answer {
    bool ok = false;                 // false: the lookup failed (timeout, server error)
    std::vector<std::string> names;  // PTR names, or A/AAAA addresses in text form
  };
  virtual ~Resolver() = default;
  virtual Answer Reverse(const std::string& addr) = 0;  // addr: canonical text form
  virtual Answer Forward(const std::string& name) = 0;  // A and AAAA records
};

// "ip" or "ip:port" (IPv4; port 53 when left out) as a server address; an
// error for anything else.
Result<sockaddr_in> ParseDNSServer(std::string_view server);

// The system's resolver (/etc/resolv.conf) for an empty `server`, otherwise
// that one server alone (ParseDNSServer's form). Uses the resolver library
// directly so that tests and operators can point it at a server of their own.
Result<std::unique_ptr<Resolver>> NewDNSResolver(std::string_view server = "");

struct VerifierOptions {
  int threads = 2;                    // resolver threads
  size_t queue = 1024;                // addresses waiting for a lookup at most
  size_t max_entries = 100000;        // addresses remembered at most
  int64_t ttl_sec = 6 * 3600;         // life of a verdict
  int64_t retry_sec = 300;            // life of a failed lookup's "don't know"
  double lookups_per_sec = 20;        // addresses looked up per second at most
  std::function<int64_t()> now = {};  // clock in seconds (tests); default: steady clock
};

class DNSVerifier : public Verifier {
 public:
  DNSVerifier(std::unique_ptr<Resolver> resolver, VerifierOptions opts = {});
  ~DNSVerifier() override;  // stops and joins the threads; queued lookups are dropped
  DNSVerifier(const DNSVerifier&) = delete;
  DNSVerifier& operator=(const DNSVerifier&) = delete;

  // `domain`: one or more domains separated by single spaces. True (genuine)
  // unless a verdict is known and no confirmed name of the address lies in
  // one of them. Never blocks on DNS.
  bool Verify(std::string_view client_addr, std::string_view domain) override;

  struct Stats {
    int64_t lookups = 0;  // addresses looked up
    int64_t failed = 0;   // lookups that failed (counted as "don't know")
    int64_t dropped = 0;  // addresses not queued because the queue was full
    size_t entries = 0;   // addresses in the cache
    size_t queued = 0;    // addresses waiting
  };
  Stats GetStats() const;
  // Blocks until no lookup is queued or running (tests, the end of a replay).
  void WaitIdle();

 private:
  struct Entry {
    bool known = false;              // a verdict is in
    bool queued = false;             // a lookup is queued or running
    int64_t expires = 0;             // verdict's end (seconds of now())
    std::vector<std::string> names;  // forward-confirmed PTR names, lower case
  };
  void work();
  void lookup(const std::string& addr);
  int64_t now() const;

  std::unique_ptr<Resolver> resolver_;
  VerifierOptions opts_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_, idle_;
  std::unordered_map<std::string, Entry> cache_;  // by canonical address
  std::deque<std::string> order_;                 // cache keys, oldest first
  std::deque<std::string> queue_;
  int busy_ = 0;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // stop_, read without the lock by lookups
  double next_slot_ = 0;               // earliest start of the next lookup (seconds, steady clock)
  Stats stats_;

  std::vector<std::thread> threads_;
};

// True when `name` (a DNS name, any case, optional final dot) is one of the
// space-separated `domains` or lies below one of them.
bool NameInDomains(std::string_view name, std::string_view domains);

}  // namespace kestrovan::spider
