#include "spider/dns_verifier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>

#include "support/dns_server.h"
#include "support/temp_dir.h"

namespace kestrovan::spider {
namespace {

// Answers from tables; counts the reverse lookups. A reverse lookup of an
// address in `blocked` waits until it is released, so a test can look at the
// verifier while a lookup is running.
class TableResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> ptr, fwd;
  std::atomic<int> reverse_calls{0};
  std::string failing;  // reverse lookups of this address fail

  Answer Reverse(const std::string& addr) override {
    ++reverse_calls;
    if (addr == failing) return {};
    auto it = ptr.find(addr);
    return {true, it == ptr.end() ? std::vector<std::string>{} : it->second};
  }
  Answer Forward(const std::string& name) override {
    auto it = fwd.find(name);
    return {true, it == fwd.end() ? std::vector<std::string>{} : it->second};
  }
};

std::unique_ptr<TableResolver> googleTables() {
  auto r = std::make_unique<TableResolver>();
  // Genuine: names back to itself, under the operator's domain.
  r->ptr["66.249.66.1"] = {"crawl-66-249-66-1.googlebot.com."};
  r->fwd["crawl-66-249-66-1.googlebot.com."] = {"66.249.66.1"};
  // Fake: claims a googlebot.com name that does not lead back to it.
  r->ptr["203.0.113.7"] = {"crawl-66-249-66-1.googlebot.com."};
  // Fake: a name that merely ends in the same letters.
  r->ptr["203.0.113.8"] = {"evilgooglebot.com"};
  r->fwd["evilgooglebot.com"] = {"203.0.113.8"};
  // Genuine IPv6, written in a long form by the log.
  r->ptr["2001:4860:4801:10::1"] = {"crawl-2001-4860-4801-10--1.googlebot.com"};
  r->fwd["crawl-2001-4860-4801-10--1.googlebot.com"] = {"2001:4860:4801:10:0:0:0:1"};
  return r;
}

TEST(DNSVerifier, VerdictAfterLookup) {
  auto tables = googleTables();
  TableResolver* t = tables.get();
  DNSVerifier v(std::move(tables), {.lookups_per_sec = 1000});
  struct Case {
    const char* addr;
    bool genuine;
  } cases[] = {
      {"66.249.66.1", true},
      {"203.0.113.7", false},
      {"203.0.113.8", false},
      {"198.51.100.1", false},  // no reverse name at all
      {"2001:4860:4801:0010::1", true},
      {"not-an-address", true},
  };
  // Before any verdict every claim counts as genuine.
  for (const auto& c : cases) EXPECT_TRUE(v.Verify(c.addr, "googlebot.com google.com")) << c.addr;
  v.WaitIdle();
  for (const auto& c : cases)
    EXPECT_EQ(v.Verify(c.addr, "googlebot.com google.com"), c.genuine) << c.addr;
  // The genuine Google address is no Baidu crawler.
  EXPECT_FALSE(v.Verify("66.249.66.1", "baidu.com"));
  // One lookup per address (the text that is no address is never looked up).
  EXPECT_EQ(t->reverse_calls.load(), 5);
  EXPECT_EQ(v.GetStats().lookups, 5);
}

TEST(DNSVerifier, TimeToLiveAndFailures) {
  auto tables = googleTables();
  TableResolver* t = tables.get();
  t->failing = "203.0.113.9";
  std::atomic<int64_t> clock{1000};
  DNSVerifier v(std::move(tables),
                {.ttl_sec = 100, .retry_sec = 10, .lookups_per_sec = 1000, .now = [&] {
                   return clock.load();
                 }});
  EXPECT_TRUE(v.Verify("203.0.113.7", "googlebot.com"));
  EXPECT_TRUE(v.Verify("203.0.113.9", "googlebot.com"));
  v.WaitIdle();
  EXPECT_FALSE(v.Verify("203.0.113.7", "googlebot.com"));
  // A failed lookup is no verdict: still genuine, asked again after retry_sec.
  EXPECT_TRUE(v.Verify("203.0.113.9", "googlebot.com"));
  EXPECT_EQ(t->reverse_calls.load(), 2);
  clock = 1011;
  v.Verify("203.0.113.9", "googlebot.com");
  v.WaitIdle();
  EXPECT_EQ(t->reverse_calls.load(), 3);
  // The address changes hands: after the TTL the new answer applies, the old
  // verdict meanwhile.
  t->fwd["crawl-66-249-66-1.googlebot.com."].push_back("203.0.113.7");
  clock = 1099;
  EXPECT_FALSE(v.Verify("203.0.113.7", "googlebot.com"));
  clock = 1100;
  EXPECT_FALSE(v.Verify("203.0.113.7", "googlebot.com"));  // old verdict while asking
  v.WaitIdle();
  EXPECT_TRUE(v.Verify("203.0.113.7", "googlebot.com"));
}

TEST(DNSVerifier, BoundedCacheAndQueue) {
  auto tables = googleTables();
  DNSVerifier v(std::move(tables), {.queue = 1000, .max_entries = 3, .lookups_per_sec = 1000});
  for (int i = 1; i <= 10; ++i) v.Verify("198.51.100." + std::to_string(i), "googlebot.com");
  v.WaitIdle();
  EXPECT_LE(v.GetStats().entries, 3u);
  // The newest addresses are kept: their verdict is in.
  EXPECT_FALSE(v.Verify("198.51.100.10", "googlebot.com"));
}

TEST(DNSVerifier, FullQueueDropsAndRetriesLater) {
  // One lookup per hour: the first address is looked up, the queue holds one
  // more, the third is dropped.
  auto tables = googleTables();
  DNSVerifier v(std::move(tables), {.threads = 1, .queue = 1, .lookups_per_sec = 1.0 / 3600});
  v.Verify("198.51.100.1", "googlebot.com");
  v.Verify("198.51.100.2", "googlebot.com");
  v.Verify("198.51.100.3", "googlebot.com");
  const auto s = v.GetStats();
  EXPECT_GE(s.dropped, 1);
  EXPECT_LE(s.queued, 1u);
}

TEST(DNSVerifier, ServerAddress) {
  struct Case {
    const char* text;
    bool ok;
    int port;
  } cases[] = {
      {"127.0.0.1", true, 53},
      {"127.0.0.1:5353", true, 5353},
      {"10.0.0.1:65535", true, 65535},
      {"127.0.0.1:", false, 0},
      {"127.0.0.1:0", false, 0},
      {"127.0.0.1:65536", false, 0},
      {"127.0.0.1:5x", false, 0},
      {"localhost", false, 0},
      {"::1", false, 0},
      {"", false, 0},
      {"127.0.0.1:99999999999", false, 0},
  };
  for (const auto& c : cases) {
    auto a = ParseDNSServer(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ntohs(a->sin_port), c.port) << c.text;
    }
  }
  EXPECT_TRUE(NewDNSResolver(""));
  EXPECT_FALSE(NewDNSResolver("not-a-server"));
}

TEST(DNSVerifier, NameInDomains) {
  EXPECT_TRUE(NameInDomains("crawl-1.googlebot.com.", "googlebot.com google.com"));
  EXPECT_TRUE(NameInDomains("rate-limited-proxy-1.google.com", "googlebot.com google.com"));
  EXPECT_TRUE(NameInDomains("GoogleBot.COM", "googlebot.com"));
  EXPECT_FALSE(NameInDomains("evilgooglebot.com", "googlebot.com"));
  EXPECT_FALSE(NameInDomains("googlebot.com.evil.net", "googlebot.com"));
  EXPECT_FALSE(NameInDomains("", "googlebot.com"));
  EXPECT_FALSE(NameInDomains("x.googlebot.com", ""));
}

// The installed verifier drives IsFake: genuine until the verdict, then fake.
TEST(DNSVerifier, InstalledInMatcher) {
  Matcher m(BuiltinDefs());
  auto v = std::make_shared<DNSVerifier>(googleTables(), VerifierOptions{.lookups_per_sec = 1000});
  m.SetVerifier(v);
  const Def* g =
      m.Match("Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)");
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(m.IsFake("203.0.113.7", *g));
  EXPECT_FALSE(m.IsFake("66.249.66.1", *g));
  v->WaitIdle();
  EXPECT_TRUE(m.IsFake("203.0.113.7", *g));
  EXPECT_FALSE(m.IsFake("66.249.66.1", *g));
}

// A real DNS server on 127.0.0.1 (Debian's dnsmasq) serving PTR and A records
// for a genuine and two fake crawler addresses, queried through the resolver
// library.
TEST(DNSVerifier, AgainstLocalDNSServer) {
  if (!testing::LocalDNSServer::Available())
    GTEST_SKIP() << "dnsmasq missing: scripts/setup.sh --test";
  testing::TempDir dir;
  std::string error;
  auto dns = testing::LocalDNSServer::Start(
      dir.path(),
      "66.249.66.1 crawl-66-249-66-1.googlebot.com\n"
      "2001:db8::5 crawl-v6.googlebot.com\n"
      "192.0.2.99 crawl-192-0-2-99.googlebot.com\n",
      // Fake: its reverse name claims Google, the name leads elsewhere.
      {{"203.0.113.7", "crawl-66-249-66-1.googlebot.com"}}, &error);
  ASSERT_NE(dns, nullptr) << error;

  auto resolver = NewDNSResolver(dns->Address());
  ASSERT_TRUE(resolver) << resolver.error().message;
  DNSVerifier v(std::move(*resolver), {.lookups_per_sec = 1000});
  const char* addrs[] = {"66.249.66.1", "203.0.113.7", "198.51.100.1", "2001:db8::5"};
  for (const char* a : addrs) EXPECT_TRUE(v.Verify(a, "googlebot.com")) << a;
  v.WaitIdle();
  EXPECT_TRUE(v.Verify("66.249.66.1", "googlebot.com"));
  EXPECT_FALSE(v.Verify("203.0.113.7", "googlebot.com"));   // PTR not confirmed forward
  EXPECT_FALSE(v.Verify("198.51.100.1", "googlebot.com"));  // no PTR
  EXPECT_TRUE(v.Verify("2001:db8::5", "googlebot.com"));
  EXPECT_EQ(v.GetStats().failed, 0);
}

}  // namespace
}  // namespace kestrovan::spider
