// Crawler verification in the ingest commands: the flags, and verdicts from
// a real DNS server on 127.0.0.1 reaching the stored fake-crawler figures of
// `tail` and `listen`.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/db_query.h"
#include "support/dns_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::LocalDNSServer;
using testing::QueryInt;
using testing::RunKestrovan;
using testing::StartKestrovan;
using testing::TempDir;

// A -dns value that is no IPv4 address with an optional port is a usage
// error, never a silent fall back to the system's resolver.
TEST(SpiderFlags, BadDNSServerIsAUsageError) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  for (const char* bad : {"localhost", "127.0.0.1:0", "127.0.0.1:70000", "::1", "1.2.3.4:x"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tail", "-db", db, "-dns", bad, "a.log"},
          std::vector<std::string>{"listen", "-db", db, "-dns", bad},
          std::vector<std::string>{"replay", "-db", db, "-verify-spider", "-dns", bad, "a.log"}}) {
      auto r = RunKestrovan(args);
      EXPECT_EQ(r.exit_code, 2) << args[0] << " " << bad;
      EXPECT_TRUE(r.err.starts_with("-dns: ")) << args[0] << " " << bad << ": " << r.err;
      EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    }
  }
}

constexpr std::string_view kGenuine = "66.249.66.1";
constexpr std::string_view kFake = "203.0.113.7";

// A Googlebot request from `ip`, stamped now.
std::string googlebotLine(std::string_view ip) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  return fmt::format(
      "{} - - [{}] \"GET /robots.txt HTTP/1.1\" 200 100 \"-\" "
      "\"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)\"",
      ip, when);
}

// Google's crawler at kGenuine (its name leads back to it), and kFake, whose
// reverse name claims the same Google name without that name leading back.
std::unique_ptr<LocalDNSServer> startGoogleDNS(const TempDir& dir, std::string* error) {
  return LocalDNSServer::Start(dir.path(),
                               fmt::format("{} crawl-66-249-66-1.googlebot.com\n", kGenuine),
                               {{std::string(kFake), "crawl-66-249-66-1.googlebot.com"}}, error);
}

// Polls the database until `sql` gives `want` (the commands store on their
// own timers) or a deadline passes; returns the last value seen.
int64_t waitForInt(const std::string& db, const std::string& sql, int64_t want) {
  int64_t got = -1;
  for (int i = 0; i < 1200 && got != want; ++i) {
    got = QueryInt(db, sql);
    if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

// Feeds a running command Googlebot claims through `send` and checks the
// stored figures: the genuine address is never counted as a fake crawler;
// the fake one counts as genuine until its verdict is in (ingestion never
// waits for DNS), and as fake from then on.
void checkVerdicts(const std::string& db, const std::function<void(const std::string&)>& send) {
  const std::string spiders = "SELECT COALESCE(SUM(spider_request), 0) FROM metric_day";
  const std::string fakes = "SELECT COALESCE(SUM(fake_spider_request), 0) FROM metric_day";
  // The genuine address first and alone, so its lookup is asked before the
  // fake one's and its verdict is in by the time the fake one's shows.
  send(googlebotLine(kGenuine));
  ASSERT_EQ(waitForInt(db, spiders, 1), 1);
  int64_t stored = 1, fake = 0;
  int rounds_after_verdict = -1;
  for (int round = 0; round < 60 && rounds_after_verdict < 2; ++round) {
    send(googlebotLine(kFake));
    send(googlebotLine(kGenuine));
    stored += 2;
    ASSERT_EQ(waitForInt(db, spiders, stored), stored);
    const int64_t now_fake = QueryInt(db, fakes);
    if (rounds_after_verdict >= 0) {
      // Each round from the verdict on adds exactly one fake: the fake
      // address's request, never the genuine one's.
      EXPECT_EQ(now_fake, fake + 1);
      ++rounds_after_verdict;
    } else if (now_fake > 0) {
      EXPECT_EQ(now_fake, 1);  // the verdict came during this round
      rounds_after_verdict = 0;
    }
    fake = now_fake;
  }
  ASSERT_EQ(rounds_after_verdict, 2) << "no fake verdict stored after 60 rounds";
  EXPECT_EQ(QueryInt(db, "SELECT SUM(fake) FROM dim_spider WHERE spider_id = 2"), fake);
  EXPECT_EQ(QueryInt(db, "SELECT SUM(total) FROM dim_spider WHERE spider_id = 2"), stored);
  // Per address: whether any of its requests counted as a fake crawler.
  auto ip_fake = [&](std::string_view ip) {
    return QueryInt(
        db, fmt::format("SELECT MAX(d.is_fake) FROM dim_ip d JOIN dict_ip i ON i.id = d.ip_id"
                        " WHERE i.val = '{}'",
                        ip));
  };
  EXPECT_EQ(ip_fake(kGenuine), 0);
  EXPECT_EQ(ip_fake(kFake), 1);
  EXPECT_EQ(QueryInt(db, "SELECT SUM(pv) FROM metric_day"), 0);
}

TEST(SpiderVerification, TailStoresFakeVerdicts) {
  if (!LocalDNSServer::Available()) GTEST_SKIP() << "dnsmasq missing: scripts/setup.sh --test";
  TempDir dir;
  std::string error;
  auto dns = startGoogleDNS(dir, &error);
  ASSERT_NE(dns, nullptr) << error;
  const std::string db = dir.File("main.db");
  const std::string log = dir.File("access.log");
  testing::WriteFile(log, "");
  // Verification is on by default for tail: only the server is named.
  auto p = StartKestrovan({"tail", "-db", db, "-detail=false", "-dns", dns->Address(), log});
  ASSERT_TRUE(p);
  checkVerdicts(db, [&](const std::string& line) {
    std::ofstream f(log, std::ios::app | std::ios::binary);
    f << line << "\n";
  });
  p->Signal(SIGTERM);
  auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(SpiderVerification, ListenStoresFakeVerdicts) {
  if (!LocalDNSServer::Available()) GTEST_SKIP() << "dnsmasq missing: scripts/setup.sh --test";
  TempDir dir;
  std::string error;
  auto dns = startGoogleDNS(dir, &error);
  ASSERT_NE(dns, nullptr) << error;
  const std::string db = dir.File("main.db");
  const std::string sock = dir.File("kv.sock");
  auto p =
      StartKestrovan({"listen", "-db", db, "-sock", sock, "-detail=false", "-dns", dns->Address()});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("已就绪：nginx 可推送日志到 unix:" + sock)) << p->Wait().err;
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  checkVerdicts(db, [&](const std::string& line) {
    ASSERT_EQ(
        sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
        static_cast<ssize_t>(line.size()));
  });
  close(fd);
  p->Signal(SIGTERM);
  auto r = p->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace kestrovan::cli
