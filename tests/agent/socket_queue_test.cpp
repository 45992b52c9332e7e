// The receive queue of the listener's socket, measured on real sockets: a
// sender with a large send buffer sends 1-byte datagrams without waiting
// until the kernel refuses one; the count is the queue's depth.
#include "agent/socket_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/datagram_queue.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::TempDir;

int settingNow() {
  std::ifstream in(kDatagramQueueSetting);
  int v = 0;
  return in >> v ? v : 0;
}

// Binds `fd` at `path` and counts the datagrams it takes before a
// non-blocking send is refused.
int measureDepth(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The send buffer must not be what stops the sender (root may exceed wmem_max).
  const int big = 256 << 20;
  ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  int sent = 0;
  while (sent < 1 << 20 && ::sendto(sender.get(), "x", 1, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1) {
    ++sent;
  }
  return sent;
}

// Holds the lock that listeners take around their raise of the setting, so
// that no raise of another process falls into a measurement of the system's
// own depth.
class SettingLock {
 public:
  SettingLock() : fd_(::open(kDatagramQueueSetting, O_RDONLY | O_CLOEXEC)) {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  UniqueFd fd_;
};

TEST(SocketQueue, TheSocketGetsTheWantedDepthAndTheSystemKeepsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising the kernel setting needs root";
  TempDir dir;
  int system = 0;
  int plain_depth = 0;
  {
    SettingLock lock;
    system = settingNow();
    UniqueFd plain(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    plain_depth = measureDepth(plain.get(), dir.File("plain.sock"));
  }
  ASSERT_GT(system, 0);
  // The kernel takes one datagram more than the setting.
  EXPECT_EQ(plain_depth, system + 1);

  const int wanted = std::max(kWantedDatagramQueue, 2 * system);
  DatagramQueueDepth depth;
  auto sock = NewDatagramSocket(wanted, depth);
  ASSERT_TRUE(sock) << sock.error().message;
  EXPECT_EQ(depth.system, system);
  EXPECT_EQ(depth.socket, wanted);
  EXPECT_TRUE(depth.raised);
  EXPECT_FALSE(depth.left_raised);
  EXPECT_EQ(measureDepth(sock->get(), dir.File("deep.sock")), wanted + 1);

  // Put back at once: the next socket of anyone gets the system's depth.
  SettingLock lock;
  EXPECT_EQ(settingNow(), system);
  UniqueFd after(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(measureDepth(after.get(), dir.File("after.sock")), system + 1);
}

TEST(SocketQueue, ASettingDeepEnoughIsLeftAlone) {
  TempDir dir;
  const std::string setting = dir.File("qlen");
  testing::WriteFile(setting, "8192\n");
  DatagramQueueDepth depth;
  auto sock = NewDatagramSocket(100, depth, setting);
  ASSERT_TRUE(sock);
  EXPECT_EQ(depth.system, 8192);
  EXPECT_EQ(depth.socket, 8192);
  EXPECT_FALSE(depth.raised);
  EXPECT_EQ(testing::ReadFile(setting), "8192\n");
}

TEST(SocketQueue, ASettingThatCannotBeReadGivesAnUnknownDepth) {
  TempDir dir;
  DatagramQueueDepth depth;
  auto sock = NewDatagramSocket(100, depth, dir.File("none/qlen"));
  ASSERT_TRUE(sock);
  EXPECT_TRUE(sock->valid());
  EXPECT_EQ(depth.system, 0);
  EXPECT_EQ(depth.socket, 0);
  EXPECT_FALSE(depth.raised);
}

TEST(SocketQueue, TheCommandToDeepenIt) {
  EXPECT_EQ(DatagramQueueCommand(4096), "sysctl -w net.unix.max_dgram_qlen=4096");
}

// ---- The queue between the reader and the workers ----

TEST(DatagramQueue, ChunksKeepTheirDatagramsInOrder) {
  ReaderChunks chunks;
  const std::string big(Chunk::kBytes / 3, 'b');
  for (int i = 0; i < 10; ++i) chunks.Add(big.data(), big.size());
  chunks.Add("end", 3);
  // Three big datagrams fill a chunk.
  EXPECT_EQ(chunks.full.size(), 3u);

  DatagramQueue queue(64 << 20);
  EXPECT_EQ(queue.TryHand(chunks, false), DatagramQueue::Hand::kDone);
  EXPECT_EQ(chunks.full.size(), 0u);
  EXPECT_EQ(chunks.current->size(), 2u);  // nobody waits: the partial chunk stays
  queue.HandAll(chunks);
  EXPECT_TRUE(chunks.current->empty());
  queue.Close();

  std::vector<std::string> got;
  ChunkPtr c;
  while (queue.Take(c)) {
    for (size_t i = 0; i < c->size(); ++i) got.emplace_back((*c)[i]);
  }
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got.back(), "end");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], big);
}

}  // namespace
}  // namespace kestrovan::agent
