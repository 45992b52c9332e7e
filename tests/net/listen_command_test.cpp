// `listen` with the network flags, as the executable runs: what it refuses
// to start with and why, and which inputs it opens.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::net {
namespace {

using kestrovan::testing::RunKestrovan;
using kestrovan::testing::StartKestrovan;
using kestrovan::testing::TempDir;

TEST(ListenCommand, RefusesWhatItCannotRunSafely) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  struct Case {
    std::vector<std::string> flags;
    int exit_code;
    std::string says;  // a part of standard error
  } cases[] = {
      // Reachable by others, nobody named who may send.
      {{"-udp", "0.0.0.0:5140"}, 2, "拒绝启动：-udp 0.0.0.0:5140 不是本机回环地址"},
      {{"-tcp", ":6514"}, 2, "-allow"},
      {{"-udp", "127.0.0.1:0", "-tcp", "192.0.2.1:601"}, 2, "-tcp 192.0.2.1:601"},
      {{"-tls", "0.0.0.0:6514", "-tls-cert", "c.pem", "-tls-key", "k.pem"}, 2, "-tls-ca"},
      // Malformed flags.
      {{"-udp", "5140"}, 2, "-udp: 地址不合法: 5140"},
      {{"-tcp", "127.0.0.1:70000"}, 2, "端口不合法"},
      {{"-udp", "0.0.0.0:1", "-allow", "10.0.0.0/33"}, 2, "-allow 的前缀长度不合法"},
      {{"-udp", "0.0.0.0:1", "-allow", "ten"}, 2, "-allow 的网段不合法"},
      {{"-tcp", "127.0.0.1:0", "-tls-cert", "c.pem"}, 2, "-tls-cert 与 -tls-key"},
      {{"-tls", "127.0.0.1:0"}, 2, "-tls 需要 -tls-cert 与 -tls-key"},
      {{"-tls-cert", "c.pem", "-tls-key", "k.pem"}, 2, "需要 -tcp 或 -tls"},
      // Files that are not there: a run-time failure naming the file.
      {{"-tcp", "127.0.0.1:0", "-tls-cert", dir.File("none.pem"), "-tls-key", dir.File("k")},
       1,
       "读取 TLS 证书 " + dir.File("none.pem")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"listen", "-db", db};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = RunKestrovan(args);
    std::string line;
    for (const std::string& f : c.flags) line += f + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << line << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << line << r.err;
  }
}

// Only the inputs asked for are opened: the network alone leaves the unix
// socket alone; -sock adds it; -allow lets an open address start.
TEST(ListenCommand, OpensTheInputsAskedFor) {
  TempDir dir;
  struct Case {
    std::vector<std::string> flags;
    bool unix_socket;
  } cases[] = {
      {{"-udp", "127.0.0.1:0"}, false},
      {{"-udp", "0.0.0.0:0", "-allow", "127.0.0.1/32,10.0.0.0/8"}, false},
      {{"-tcp", "127.0.0.1:0", "-sock", dir.File("kv.sock")}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"listen", "-db", dir.File("main.db")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto p = StartKestrovan(args);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForOutput("已就绪：接收 syslog ")) << p->Wait().err;
    if (c.unix_socket) {
      EXPECT_TRUE(p->WaitForOutput("已就绪：nginx 可推送日志到 unix:"));
    }
    p->Signal(SIGTERM);
    const auto r = p->Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("unix:") != std::string::npos, c.unix_socket) << r.out;
    EXPECT_NE(r.out.find("网络：发送方 0 个"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kestrovan::net
