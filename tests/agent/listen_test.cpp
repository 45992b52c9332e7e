#include "agent/listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/fake_sink.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::TempDir;
using kestrovan::testing::WriteFile;
using testing::FakeSink;
using Lines = std::vector<std::string>;

// A client socket that sends datagrams to one path.
class Sender {
 public:
  explicit Sender(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.data(), path.size());
  }
  ~Sender() { ::close(fd_); }
  bool Send(std::string_view data) {
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr_),
                    sizeof addr_) == static_cast<ssize_t>(data.size());
  }

 private:
  int fd_;
  sockaddr_un addr_{};
};

// Runs Listen on its own thread; the constructor returns once it is ready
// (or has failed).
class Listening {
 public:
  Listening(FakeSink& sink, const std::string& path, ListenOptions options = {})
      : thread_([&sink, path, options, this] {
          result_ = Listen(
              sink, path,
              [this](const std::string& p, const DatagramQueueDepth& queue) {
                ready_path_ = p;
                queue_ = queue;
                ready_.Fire();
              },
              stop_, options);
          ready_.Fire();  // also when it failed
        }) {
    ready_.Wait();
  }
  ~Listening() {
    if (thread_.joinable()) Stop();
  }
  Status Stop() {
    stop_.Fire();
    thread_.join();
    return result_;
  }
  const std::string& readyPath() const { return ready_path_; }
  const DatagramQueueDepth& queue() const { return queue_; }

 private:
  StopSignal stop_;
  StopSignal ready_;
  std::string ready_path_;    // written before ready_ fires
  DatagramQueueDepth queue_;  // the same
  Status result_;
  std::thread thread_;
};

TEST(Listen, SplitsDatagramsAndReplacesAStaleSocketFile) {
  TempDir dir;
  const std::string path = dir.File("k.sock");
  WriteFile(path, "stale");
  FakeSink sink;
  Listening listening(sink, path);
  ASSERT_EQ(listening.readyPath(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  Sender sender(path);
  ASSERT_TRUE(sender.Send("a\nbc\n\nxyz"));
  ASSERT_TRUE(sink.WaitForLines(2));
  ASSERT_TRUE(sender.Send("<190>Jan  1 00:00:00 web1 nginx: {\"x\":1}\n"));
  ASSERT_TRUE(sink.WaitForLines(3));
  // The timed flusher runs while listening.
  const int flushes = sink.Flushes();
  ASSERT_TRUE(sink.WaitForFlushes(flushes + 1));
  ASSERT_TRUE(listening.Stop());
  EXPECT_EQ(sink.Lines(), (Lines{"bc", "xyz", "<190>Jan  1 00:00:00 web1 nginx: {\"x\":1}"}));
  EXPECT_EQ(::stat(path.c_str(), &st), 0);  // the socket file stays
}

TEST(Listen, EveryLineSentBeforeTheStopIsReceivedAndFlushed) {
  TempDir dir;
  const std::string path = dir.File("k.sock");
  FakeSink sink(std::chrono::milliseconds(5));
  Listening listening(sink, path, {.workers = 3});
  constexpr int kSenders = 4, kDatagrams = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      Sender sender(path);
      for (int i = 0; i < kDatagrams; ++i) {
        ASSERT_TRUE(sender.Send(fmt::format("s{}-{}-a\ns{}-{}-b\n", s, i, s, i)));
      }
    });
  }
  for (auto& t : senders) t.join();
  // Every send has returned: the datagrams are received or queued.
  ASSERT_TRUE(listening.Stop());
  Lines got = sink.Lines();
  ASSERT_EQ(got.size(), size_t{kSenders * kDatagrams * 2});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_EQ(sink.FlushedLines(), got.size());  // the final flush came after the last line
}

// The reader takes datagrams in rounds and hands them over in chunks; one
// worker feeds the chunks in the order taken. A burst larger than a chunk
// (and than a receive call takes), and datagrams paced one by one (the
// reader then naps between rounds), both arrive whole and in order.
TEST(Listen, OneWorkerFeedsBurstsAndPacedDatagramsInOrder) {
  struct Case {
    const char* name;
    int datagrams;
    std::chrono::microseconds gap;  // between sends
  };
  const Case cases[] = {
      {"burst of several chunks", 6000, std::chrono::microseconds(0)},
      {"paced", 1500, std::chrono::microseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("k.sock");
    FakeSink sink;
    Listening listening(sink, path, {.workers = 1});
    Sender sender(path);
    Lines sent;
    // 6000 datagrams of about 65 bytes: more than a chunk takes, by count and by bytes.
    const std::string pad(60, 'x');
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < c.datagrams; ++i) {
      sent.push_back(fmt::format("{}-{}", i, pad));
      if (c.gap.count() > 0) {
        next += c.gap;
        std::this_thread::sleep_until(next);
      }
      ASSERT_TRUE(sender.Send(sent.back()));
    }
    ASSERT_TRUE(listening.Stop());
    EXPECT_EQ(sink.Lines(), sent);
    EXPECT_EQ(sink.FlushedLines(), sent.size());
  }
}

// A sink that holds every line until the gate opens, like an agent waiting
// for a slow database write.
class StalledSink : public FakeSink {
 public:
  void IngestLine(std::string_view line) override {
    gate_.Wait();
    FakeSink::IngestLine(line);
  }
  void Open() { gate_.Fire(); }

 private:
  StopSignal gate_;
};

// The kernel keeps only a few datagrams queued on a unix socket (10 by
// default) and nginx sends without blocking, dropping what does not fit.
// A sink that stalls must therefore not stop the socket being read.
TEST(Listen, KeepsReceivingWhileTheSinkStalls) {
  TempDir dir;
  const std::string path = dir.File("k.sock");
  StalledSink sink;
  Listening listening(sink, path, {.workers = 2});
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A connected sender waits while the receiving queue is full; the timeout
  // turns a listener that stopped reading into a failed send, not a hang.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  constexpr int kDatagrams = 1000;
  int sent = 0;
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string line = fmt::format("line-{}", i);
    if (::send(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) break;
    ++sent;
  }
  ::close(fd);
  EXPECT_EQ(sent, kDatagrams);
  sink.Open();
  ASSERT_TRUE(listening.Stop());
  EXPECT_EQ(sink.Lines().size(), size_t{kDatagrams});
  EXPECT_EQ(sink.FlushedLines(), size_t{kDatagrams});
}

TEST(Listen, BindFailureInAMissingDirectory) {
  TempDir dir;
  const std::string path = dir.File("none/k.sock");
  FakeSink sink;
  Listening listening(sink, path);
  EXPECT_EQ(listening.readyPath(), "");
  auto st = listening.Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "监听 " + path + " 失败（需要 unixgram 支持）: bind: No such file or directory");
}

}  // namespace
}  // namespace kestrovan::agent
