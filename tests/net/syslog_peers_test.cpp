// The distribution's nginx and rsyslog pushing access-log lines over the
// network into one `listen`: nginx over UDP (RFC 3164, one line per
// datagram), rsyslog forwarding over TCP (octet-counted, RFC 5424) and over
// TLS (newline-framed, RFC 3164, client certificates required). Every line
// nginx logged is stored: the tables equal those of a replay of nginx's own
// file log. A sender outside -allow stores nothing and is counted, and
// `stats` shows each sender.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/clients.h"
#include "store/senders.h"
#include "support/certs.h"
#include "support/db_query.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/rsyslog.h"
#include "support/table_dump.h"
#include "support/temp_dir.h"

namespace kestrovan::net {
namespace {

using kestrovan::testing::TempDir;

constexpr const char* kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.1 Mobile/15E148 Safari/604.1";
constexpr const char* kBaidu =
    "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)";

struct Request {
  const char* method;
  const char* target;
  const char* ua;
  const char* extra;  // more headers
};

// clang-format off
const Request kRequests[] = {
    {"GET",  "/",                      kChrome,    "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"},
    {"GET",  "/about.html?from=mail",  kIPhone,    "Referer: https://search.example/?q=shop\r\n"},
    {"GET",  "/style.css",             kChrome,    "Referer: http://shop.test/\r\n"},
    {"GET",  "/no-such-page",          kChrome,    "X-Forwarded-For: 198.51.100.9\r\n"},
    {"GET",  "/old/news.html",         kBaidu,     ""},
    {"GET",  "/%E4%B8%AD%E6%96%87?q=\"x\"", kIPhone, ""},
    {"POST", "/index.html",            kChrome,    "Content-Length: 0\r\n"},
    {"HEAD", "/about.html",            "curl/8.0", ""},
};
// clang-format on

// Rounds of kRequests per virtual host: a few hundred lines in all.
constexpr int kRounds = 12;

// The port of the "已就绪：接收 syslog <transport> 127.0.0.1:<port>" line.
int readyPort(const std::string& out, const std::string& transport) {
  std::smatch m;
  const std::regex re("已就绪：接收 syslog " + transport + " 127\\.0\\.0\\.1:([0-9]+)");
  return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
}

// The sender's stored figures; zeros when it has no row.
store::SenderRow storedSender(const std::string& db, const std::string& transport,
                              const std::string& address) {
  auto d = store::Database::Open(db);
  if (!d) return {};
  auto rows = store::ReadSenders(*d);
  if (!rows) return {};
  for (const store::SenderRow& r : *rows)
    if (r.transport == transport && r.address == address) return r;
  return {};
}

TEST(SyslogPeers, NginxOverUDPAndRsyslogOverTCPAndTLSStoreWhatAReplayStores) {
  ASSERT_TRUE(kestrovan::testing::NginxInstalled());
  ASSERT_TRUE(kestrovan::testing::RsyslogInstalled());
  TempDir dir;
  kestrovan::testing::TestCerts certs;
  ASSERT_TRUE(kestrovan::testing::MakeTestCerts(dir, certs));
  const std::string listened = dir.File("listen");
  const std::string replayed = dir.File("replay");
  const std::string root = dir.File("html");
  for (const std::string& d : {listened, replayed, root}) std::filesystem::create_directories(d);
  kestrovan::testing::WriteFile(root + "/index.html", "<!doctype html><title>shop</title>\n");
  kestrovan::testing::WriteFile(root + "/about.html", "<!doctype html><title>about</title>\n");
  kestrovan::testing::WriteFile(root + "/style.css", "body { margin: 0 }\n");

  // One collector: UDP, plain TCP and TLS with client certificates; only
  // 127.0.0.1 may send.
  const std::string db = listened + "/main.db";
  auto listen = kestrovan::testing::StartKestrovan(
      {"listen", "-db", db, "-udp", "127.0.0.1:0", "-tcp", "127.0.0.1:0", "-tls", "127.0.0.1:0",
       "-tls-cert", certs.server_cert, "-tls-key", certs.server_key, "-tls-ca", certs.ca, "-allow",
       "127.0.0.1/32"});
  ASSERT_TRUE(listen);
  ASSERT_TRUE(listen->WaitForOutput("已就绪：接收 syslog tls")) << listen->Wait().err;
  const std::string ready = listen->Output();
  const int udp = readyPort(ready, "udp"), tcp = readyPort(ready, "tcp"),
            tls = readyPort(ready, "tls");
  ASSERT_TRUE(udp > 0 && tcp > 0 && tls > 0) << ready;

  // rsyslog takes nginx's datagrams on two ports and forwards them: one
  // over TCP, octet-counted, in RFC 5424; one over TLS, newline-framed, in
  // its traditional RFC 3164 format, with its client certificate.
  const int to_tcp = kestrovan::testing::FreeUDPPort(), to_tls = kestrovan::testing::FreeUDPPort();
  auto rsyslog = kestrovan::testing::Rsyslog::Start(
      dir,
      fmt::format(R"(global(defaultNetstreamDriverCAFile="{ca}"
       defaultNetstreamDriverCertFile="{cert}" defaultNetstreamDriverKeyFile="{key}")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="{to_tcp}" ruleset="tcp")
input(type="imudp" address="127.0.0.1" port="{to_tls}" ruleset="tls")
ruleset(name="tcp") {{
  action(type="omfwd" target="127.0.0.1" port="{tcp}" protocol="tcp" TCP_Framing="octet-counted"
         template="RSYSLOG_SyslogProtocol23Format" action.resumeRetryCount="-1"
         queue.type="LinkedList")
}}
ruleset(name="tls") {{
  action(type="omfwd" target="127.0.0.1" port="{tls}" protocol="tcp" StreamDriver="ossl"
         StreamDriverMode="1" StreamDriverAuthMode="x509/certvalid"
         action.resumeRetryCount="-1" queue.type="LinkedList")
}})",
                  fmt::arg("ca", certs.ca), fmt::arg("cert", certs.client_cert),
                  fmt::arg("key", certs.client_key), fmt::arg("to_tcp", to_tcp),
                  fmt::arg("to_tls", to_tls), fmt::arg("tcp", tcp), fmt::arg("tls", tls)),
      {to_tcp, to_tls});
  ASSERT_TRUE(rsyslog);

  // Three virtual hosts, each logging over one path, all into one file.
  const std::string file_log = dir.File("access.json");
  auto nginx = kestrovan::testing::Nginx::Start(dir, [&](int port) {
    std::string body = fmt::format("  {}\n  types {{ text/html html; text/css css; }}\n",
                                   kestrovan::testing::kNginxJSONFormat);
    const std::pair<const char*, int> hosts[] = {
        {"udp.shop.test", udp}, {"tcp.shop.test", to_tcp}, {"tls.shop.test", to_tls}};
    for (const auto& [host, to] : hosts) {
      body += fmt::format(R"(  server {{
    listen 127.0.0.1:{port};
    server_name {host};
    root {root};
    access_log syslog:server=127.0.0.1:{to},tag=nginx kv_json;
    access_log {log} kv_json;
  }}
)",
                          fmt::arg("port", port), fmt::arg("host", host), fmt::arg("root", root),
                          fmt::arg("to", to), fmt::arg("log", file_log));
    }
    return body;
  });
  ASSERT_TRUE(nginx);
  int sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* host : {"udp.shop.test", "tcp.shop.test", "tls.shop.test"}) {
      for (const Request& r : kRequests) {
        const auto got =
            kestrovan::testing::Fetch(nginx->port(), r.method, r.target, host,
                                      fmt::format("User-Agent: {}\r\n{}", r.ua, r.extra));
        EXPECT_NE(got.status, 0) << host << r.target;
        ++sent;
      }
    }
  }
  EXPECT_EQ(nginx->Stop().exit_code, 0);

  // A sender outside -allow: its datagrams and its connection are refused.
  {
    testing::UDPClient intruder(udp, "127.0.0.2");
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(intruder.Send(
          R"(<190>Dec 18 00:15:00 evil nginx: {"host":"udp.shop.test","uri":"/forged","status":200})"));
    testing::StreamClient conn(tcp, "127.0.0.2");
    (void)conn.Send("<190>Dec 18 00:15:00 evil nginx: {\"uri\":\"/forged\"}\n");
    EXPECT_TRUE(conn.ClosedByPeer());
  }

  // Every line has been received and stored once each transport's sender
  // count, saved after each flush, reaches its share.
  const int per_host = sent / 3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const bool all = storedSender(db, "udp", "127.0.0.1").received == per_host &&
                     storedSender(db, "tcp", "127.0.0.1").received == per_host &&
                     storedSender(db, "tls", "127.0.0.1").received == per_host &&
                     storedSender(db, "udp", "127.0.0.2").refused == 5;
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(rsyslog->Stop().exit_code, 0);
  listen->Signal(SIGTERM);
  const auto done = listen->Wait();
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.out.find(fmt::format("退出：收到 {} 行（解析成功 {}，失败 0）", sent, sent)),
            std::string::npos)
      << done.out << done.err;

  for (const char* transport : {"udp", "tcp", "tls"}) {
    const store::SenderRow s = storedSender(db, transport, "127.0.0.1");
    EXPECT_EQ(s.received, per_host) << transport;
    EXPECT_EQ(s.parsed, per_host) << transport;
    EXPECT_EQ(s.failed, 0) << transport;
    EXPECT_EQ(s.lost, 0) << transport;
    EXPECT_EQ(s.refused, 0) << transport;
  }
  const store::SenderRow intruder = storedSender(db, "udp", "127.0.0.2");
  EXPECT_EQ(intruder.refused, 5);
  EXPECT_EQ(intruder.received, 0);
  EXPECT_EQ(storedSender(db, "tcp", "127.0.0.2").refused, 1);
  EXPECT_EQ(
      kestrovan::testing::QueryInt(db, "SELECT COUNT(*) FROM dict_uri WHERE val LIKE '%forged%'"),
      0);

  auto replay = kestrovan::testing::RunKestrovan(
      {"replay", "-db", replayed + "/main.db", "-route", "-detail=true", file_log});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_NE(replay.out.find(fmt::format("{} 行（解析成功 {}，失败 0）", sent, sent)),
            std::string::npos)
      << replay.out;
  const auto want = kestrovan::testing::DumpDir(replayed);
  for (const char* t :
       {"main.db metric_day", "main.db dim_uri", "main.db dim_ip", "main.db site"}) {
    ASSERT_TRUE(want.contains(t)) << t;
    EXPECT_NE(want.at(t), "") << t;
  }
  kestrovan::testing::ExpectSameTables("listen of nginx and rsyslog over the network",
                                       kestrovan::testing::DumpDir(listened, {"net_sender"}), want);

  // `stats` shows the senders.
  auto stats = kestrovan::testing::RunKestrovan({"stats", "-db", db});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  EXPECT_NE(stats.out.find("127.0.0.2"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("tls"), std::string::npos) << stats.out;
}

}  // namespace
}  // namespace kestrovan::net
