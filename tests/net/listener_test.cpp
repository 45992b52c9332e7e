// The network input in-process, with real sockets on 127.0.0.1 (ports the
// system chose), a sink that records what it was handed, and senders from
// the test: what arrives, how each sender is counted, who is refused.
#include "net/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/clients.h"
#include "store/senders.h"
#include "support/certs.h"
#include "support/temp_dir.h"

namespace kestrovan::net {
namespace {

using kestrovan::testing::TempDir;
using testing::StreamClient;
using testing::UDPClient;

// Records the URI and source of every parsed line it is handed, and counts
// the failed ones. Hand-ins can be held back (Hold) to fill the queue.
class RecordingSink : public agent::ParsedSink {
 public:
  void IngestLine(std::string_view) override { ADD_FAILURE() << "lines come parsed"; }
  void IngestParsed(std::span<const agent::ParsedLine> lines) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    for (const agent::ParsedLine& l : lines) {
      if (l.outcome == agent::ParsedLine::Outcome::kParsed) {
        got_.push_back(l.rec.uri + " " + l.rec.source);
      } else if (l.outcome == agent::ParsedLine::Outcome::kFailed) {
        ++failed_;
      }
    }
    lines_ += static_cast<int64_t>(lines.size());
    cv_.notify_all();
  }
  Status Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    return {};
  }
  Status Close() override { return Flush(); }
  int64_t LinesCount() const override {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::chrono::milliseconds FlushInterval() const override { return std::chrono::milliseconds(20); }

  void Hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // Waits (bounded: a failure, not a timing assertion) until n lines came.
  bool WaitForLines(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_ >= n; });
  }
  std::vector<std::string> Parsed() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> v = got_;
    std::sort(v.begin(), v.end());
    return v;
  }
  int64_t Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::string> got_;
  int64_t lines_ = 0, failed_ = 0;
  int flushes_ = 0;
  bool held_ = false;
};

// Listen on its own thread; the constructor returns once it is bound (or
// has failed).
class Running {
 public:
  Running(RecordingSink& sink, NetOptions o) : options_(std::move(o)) {
    thread_ = std::thread([&] {
      result_ = Listen(
          sink, options_, senders_,
          [&](std::span<const BoundInput> b) {
            bound_.assign(b.begin(), b.end());
            up_.Fire();
          },
          stop_);
      up_.Fire();
    });
    up_.Wait();
  }
  ~Running() { Stop(); }

  // Stops it and returns its result.
  Status Stop() {
    stop_.Fire();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int Port(size_t i) const { return i < bound_.size() ? bound_[i].local.Port() : 0; }
  const std::vector<BoundInput>& Bound() const { return bound_; }
  SenderTable& Senders() { return senders_; }
  // The figures of a sender (by transport and address) now.
  store::SenderRow Of(std::string_view transport, std::string_view address) {
    for (uint32_t i = 0; i < senders_.Size(); ++i) {
      store::SenderRow r = senders_.at(i).Row();
      if (r.transport == transport && r.address == address) return r;
    }
    return {};
  }
  // Waits (bounded) until `pred` holds for the sender.
  template <class Pred>
  store::SenderRow WaitFor(std::string_view transport, std::string_view address, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    store::SenderRow r = Of(transport, address);
    while (!pred(r) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      r = Of(transport, address);
    }
    return r;
  }

 private:
  NetOptions options_;
  SenderTable senders_;
  agent::StopSignal up_, stop_;
  std::vector<BoundInput> bound_;
  Status result_;
  std::thread thread_;
};

Endpoint ep(const char* text) { return *ParseEndpoint(text); }

constexpr const char* kHeader = "<190>Dec 18 00:15:00 web1 nginx: ";

std::string jsonLine(const std::string& uri) {
  return fmt::format(R"({}{{"remote_addr":"192.0.2.1","uri":"{}","status":200}})", kHeader, uri);
}
std::string textLine(const std::string& uri) {
  return fmt::format(
      R"({}192.0.2.1 - - [18/Dec/2026:00:15:00 +0000] "GET {} HTTP/1.1" 200 5 "-" "curl/8.0")",
      kHeader, uri);
}

TEST(NetListen, UDPDatagramsAndTheirSender) {
  RecordingSink sink;
  Running r(sink, {.udp = {ep("127.0.0.1:0")}});
  ASSERT_EQ(r.Bound().size(), 1u);
  ASSERT_GT(r.Port(0), 0);
  UDPClient c(r.Port(0));
  ASSERT_TRUE(c.Send(jsonLine("/a")));
  ASSERT_TRUE(c.Send(textLine("/b")));
  ASSERT_TRUE(c.Send("<13>Dec 18 00:15:00 web1 nginx: not a log line"));
  ASSERT_TRUE(c.Send(jsonLine("/c") + "\n" + jsonLine("/d") + "\n"));  // two lines
  ASSERT_TRUE(c.Send("\n"));                                           // nothing
  ASSERT_TRUE(sink.WaitForLines(5));
  ASSERT_TRUE(r.Stop());
  EXPECT_EQ(sink.Parsed(), (std::vector<std::string>{"/a socket:nginx", "/b socket:nginx",
                                                     "/c socket:nginx", "/d socket:nginx"}));
  const store::SenderRow s = r.Of("udp", "127.0.0.1");
  EXPECT_EQ(s.received, 5);
  EXPECT_EQ(s.parsed, 4);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.lost, 0);
  EXPECT_EQ(s.refused, 0);
  EXPECT_GT(s.first_seen, 0);
  EXPECT_GE(s.last_seen, s.first_seen);
}

// Octet-counted and newline-framed messages on one connection, written in
// pieces; a connection that ends inside a counted message loses it.
TEST(NetListen, TCPBothFramings) {
  RecordingSink sink;
  Running r(sink, {.tcp = {ep("127.0.0.1:0")}});
  {
    StreamClient c(r.Port(0));
    ASSERT_TRUE(c.Connected());
    const std::string a = jsonLine("/counted");
    const std::string stream =
        fmt::format("{} {}{}\n{}\r\n", a.size(), a, textLine("/line"), jsonLine("/crlf"));
    for (size_t at = 0; at < stream.size(); at += 7) ASSERT_TRUE(c.Send(stream.substr(at, 7)));
  }
  {
    StreamClient c(r.Port(0));
    ASSERT_TRUE(c.Send(jsonLine("/last-without-newline")));
  }
  {
    StreamClient c(r.Port(0));
    ASSERT_TRUE(c.Send("500 <190>Dec 18 00:15:00 web1 nginx: {\"uri\":"));
  }
  ASSERT_TRUE(sink.WaitForLines(4));
  r.WaitFor("tcp", "127.0.0.1", [](const store::SenderRow& s) { return s.lost == 1; });
  ASSERT_TRUE(r.Stop());
  EXPECT_EQ(sink.Parsed(),
            (std::vector<std::string>{"/counted socket:nginx", "/crlf socket:nginx",
                                      "/last-without-newline socket:nginx", "/line socket:nginx"}));
  const store::SenderRow s = r.Of("tcp", "127.0.0.1");
  EXPECT_EQ(s.received, 4);
  EXPECT_EQ(s.parsed, 4);
  EXPECT_EQ(s.lost, 1);
}

// Senders outside -allow: nothing of theirs reaches the sink, and they are
// counted.
TEST(NetListen, SendersOutsideTheAllowListAreRefusedAndCounted) {
  RecordingSink sink;
  Running r(sink, {.udp = {ep("127.0.0.1:0")},
                   .tcp = {ep("127.0.0.1:0")},
                   .allow = *AllowList::Parse("127.0.0.1/32")});
  {
    UDPClient out(r.Port(0), "127.0.0.2");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.Send(jsonLine("/intruder")));
    StreamClient tcp_out(r.Port(1), "127.0.0.2");
    ASSERT_TRUE(tcp_out.Connected());  // accepted by the kernel, closed by the receiver
    (void)tcp_out.Send(jsonLine("/intruder") + "\n");
    EXPECT_TRUE(tcp_out.ClosedByPeer());
  }
  UDPClient in(r.Port(0));
  ASSERT_TRUE(in.Send(jsonLine("/allowed")));
  ASSERT_TRUE(sink.WaitForLines(1));
  const store::SenderRow udp_out =
      r.WaitFor("udp", "127.0.0.2", [](const store::SenderRow& s) { return s.refused == 3; });
  ASSERT_TRUE(r.Stop());
  EXPECT_EQ(sink.Parsed(), std::vector<std::string>{"/allowed socket:nginx"});
  EXPECT_EQ(udp_out.refused, 3);
  EXPECT_EQ(udp_out.received, 0);
  const store::SenderRow tcp_out = r.Of("tcp", "127.0.0.2");
  EXPECT_EQ(tcp_out.refused, 1);
  EXPECT_EQ(tcp_out.received, 0);
  EXPECT_EQ(r.Of("udp", "127.0.0.1").received, 1);
}

// TLS with client certificates: a client with one from the CA is heard;
// one without, or with another CA's, is refused and counted.
TEST(NetListen, TLSRequiresAClientCertificateFromTheCA) {
  TempDir dir;
  kestrovan::testing::TestCerts certs;
  ASSERT_TRUE(kestrovan::testing::MakeTestCerts(dir, certs));
  RecordingSink sink;
  Running r(sink, {.tls = {ep("127.0.0.1:0")},
                   .tls_files = {certs.server_cert, certs.server_key, certs.ca}});
  ASSERT_EQ(r.Bound().size(), 1u);
  {
    const StreamClient::TLS good{certs.client_cert, certs.client_key};
    StreamClient c(r.Port(0), "127.0.0.1", &good);
    ASSERT_TRUE(c.Connected());
    const std::string m = jsonLine("/over-tls");
    ASSERT_TRUE(c.Send(fmt::format("{} {}", m.size(), m)));
    ASSERT_TRUE(c.Send(textLine("/over-tls-text") + "\n"));
  }
  ASSERT_TRUE(sink.WaitForLines(2));
  for (const StreamClient::TLS& bad :
       {StreamClient::TLS{}, StreamClient::TLS{certs.rogue_cert, certs.rogue_key}}) {
    StreamClient c(r.Port(0), "127.0.0.2", &bad);
    // TLS 1.3 lets the client finish before the server has looked at its
    // certificate: whatever it sends is dropped with the connection.
    (void)c.Send(jsonLine("/no-certificate") + "\n");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  const store::SenderRow refused =
      r.WaitFor("tls", "127.0.0.2", [](const store::SenderRow& s) { return s.refused == 2; });
  ASSERT_TRUE(r.Stop());
  EXPECT_EQ(sink.Parsed(),
            (std::vector<std::string>{"/over-tls socket:nginx", "/over-tls-text socket:nginx"}));
  EXPECT_EQ(refused.refused, 2);
  EXPECT_EQ(refused.received, 0);
  EXPECT_EQ(r.Of("tls", "127.0.0.1").received, 2);
}

// Lines sent before the stop are all handed in before Listen returns.
TEST(NetListen, StopTakesInWhatWasSent) {
  RecordingSink sink;
  Running r(sink, {.udp = {ep("127.0.0.1:0")}, .tcp = {ep("127.0.0.1:0")}});
  constexpr int kLines = 2000;
  {
    UDPClient u(r.Port(0));
    StreamClient t(r.Port(1));
    for (int i = 0; i < kLines; ++i) {
      ASSERT_TRUE(u.Send(jsonLine(fmt::format("/u{}", i))));
      ASSERT_TRUE(t.Send(jsonLine(fmt::format("/t{}", i)) + "\n"));
    }
  }
  ASSERT_TRUE(r.Stop());
  EXPECT_EQ(sink.LinesCount(), 2 * kLines);
  EXPECT_EQ(r.Of("udp", "127.0.0.1").received + r.Of("udp", "*").lost, kLines);
  EXPECT_EQ(r.Of("tcp", "127.0.0.1").received, kLines);
}

// A sink that cannot keep up: the queue fills, UDP messages beyond what it
// and the receiver hold are dropped and counted as lost, never silently;
// TCP waits and loses nothing.
TEST(NetListen, OverflowIsCountedAsLost) {
  RecordingSink sink;
  sink.Hold(true);
  Running r(
      sink,
      {.udp = {ep("127.0.0.1:0")}, .tcp = {ep("127.0.0.1:0")}, .workers = 1, .queue_bytes = 1});
  // 8 KiB datagrams: 32 to a chunk, so the chunks the receiver may hold
  // (64) are full after about 2,000.
  const std::string pad(8000, 'x');
  constexpr int kDatagrams = 4000;
  constexpr int kTCPLines = 300;
  {
    UDPClient u(r.Port(0));
    for (int i = 0; i < kDatagrams; ++i)
      ASSERT_TRUE(u.Send(jsonLine(fmt::format("/{}?{}", i, pad))));
  }
  // The last datagram is dropped or held before the TCP lines are sent.
  const store::SenderRow before =
      r.WaitFor("udp", "127.0.0.1", [](const store::SenderRow& s) { return s.lost > 0; });
  EXPECT_GT(before.lost, 0);
  std::thread tcp([&] {
    StreamClient t(r.Port(1));
    for (int i = 0; i < kTCPLines; ++i)
      ASSERT_TRUE(t.Send(jsonLine(fmt::format("/t{}?{}", i, pad)) + "\n"));
  });
  sink.Hold(false);
  tcp.join();
  ASSERT_TRUE(r.Stop());
  const store::SenderRow u = r.Of("udp", "127.0.0.1");
  EXPECT_EQ(u.received + u.lost + r.Of("udp", "*").lost, kDatagrams);
  EXPECT_EQ(u.received, u.parsed);
  EXPECT_EQ(r.Of("tcp", "127.0.0.1").received, kTCPLines);
  EXPECT_EQ(r.Of("tcp", "127.0.0.1").lost, 0);
  EXPECT_EQ(sink.LinesCount(), u.received + kTCPLines);
}

TEST(NetListen, BindFailuresNameTheAddress) {
  RecordingSink sink;
  Running first(sink, {.tcp = {ep("127.0.0.1:0")}});
  const std::string taken = fmt::format("127.0.0.1:{}", first.Port(0));
  Running second(sink, {.tcp = {ep(taken.c_str())}});
  const Status st = second.Stop();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("监听 tcp " + taken + " 失败"), std::string::npos)
      << st.error().message;

  Running open(sink, {.udp = {ep("0.0.0.0:0")}});
  const Status refused = open.Stop();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("-allow"), std::string::npos) << refused.error().message;
}

// With a database, the senders' counts are there after the stop.
TEST(NetListen, SendersAreStoredInTheMainDatabase) {
  TempDir dir;
  RecordingSink sink;
  Running r(sink, {.udp = {ep("127.0.0.1:0")}, .db = dir.File("main.db")});
  UDPClient c(r.Port(0));
  ASSERT_TRUE(c.Send(jsonLine("/a")));
  ASSERT_TRUE(c.Send("garbage"));
  ASSERT_TRUE(sink.WaitForLines(2));
  ASSERT_TRUE(r.Stop());
  auto d = store::Database::Open(dir.File("main.db"));
  ASSERT_TRUE(d);
  auto rows = store::ReadSenders(*d);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].address, "127.0.0.1");
  EXPECT_EQ((*rows)[0].received, 2);
  EXPECT_EQ((*rows)[0].parsed, 1);
  EXPECT_EQ((*rows)[0].failed, 1);
}

}  // namespace
}  // namespace kestrovan::net
