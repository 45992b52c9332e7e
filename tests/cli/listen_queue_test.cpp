// What `listen` says at start about its socket's queue: nothing when the
// queue is deep (it deepens its own when it may), a plain warning with the
// exact command when it cannot and the queue is shallow.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/socket_queue.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::ChildProcess;
using testing::TempDir;

int settingNow() {
  std::ifstream in(agent::kDatagramQueueSetting);
  int v = 0;
  return in >> v ? v : 0;
}

constexpr const char* kWarning = "警告：socket 接收队列只有";

// Starts listen (optionally through `prefix`, such as a change of user),
// waits until it is ready, stops it and returns its output.
testing::ProcessResult startAndStop(const TempDir& dir, const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  for (const std::string& a :
       {std::string(KESTROVAN_BIN), std::string("listen"), std::string("-db"), dir.File("main.db"),
        std::string("-sock"), dir.File("kv.sock")})
    argv.push_back(a);
  auto p = ChildProcess::Start(argv);
  if (!p) return {};
  EXPECT_TRUE(p->WaitForOutput("已就绪")) << p->Wait().err;
  p->Signal(SIGTERM);
  return p->Wait();
}

TEST(ListenQueue, WithThePrivilegeItDeepensItsOwnQueueAndSaysNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const int before = settingNow();
  auto r = startAndStop(dir, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find(kWarning), std::string::npos) << r.err;
  // The system's setting is what it was (another listener may raise it for a
  // moment; it puts it back too).
  EXPECT_EQ(settingNow(), before);
}

TEST(ListenQueue, WithoutThePrivilegeAShallowQueueIsSaidWithTheCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start listen as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const int system = settingNow();
  auto r = startAndStop(
      dir, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (system >= agent::kWantedDatagramQueue) {
    EXPECT_EQ(r.err.find(kWarning), std::string::npos) << r.err;
    return;
  }
  EXPECT_NE(r.err.find(fmt::format("{} {} 个数据报", kWarning, system)), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(
                fmt::format("`sysctl -w net.unix.max_dgram_qlen={}`", agent::kWantedDatagramQueue)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(settingNow(), system);
}

}  // namespace
}  // namespace kestrovan::cli
