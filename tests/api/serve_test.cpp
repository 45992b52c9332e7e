// The `serve` command as a process: start lines, a working server, an
// address already in use, a database that cannot be opened.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api_fixture.h"
#include "support/db_query.h"

namespace kestrovan::testing {
namespace {

// A listening socket on a free port of 127.0.0.1, closed with the object.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ServeCommand, PrintsStartLinesAndServes) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  Listener free_port;
  const int port = free_port.port();
  free_port.Close();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto p = StartKestrovan({"serve", "-db", db, "-addr", addr});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("明细目录"));
  // The start lines are said once the socket listens: the first connect
  // after them is answered.
  httplib::Client c("127.0.0.1", port);
  httplib::Result res = c.Get("/api/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["version"], "0.1.0-m3");
  p->Signal(SIGTERM);
  ProcessResult r = p->Wait();
  EXPECT_EQ(r.out, "Kestrovan 0.1.0-m3 Web 界面已启动，监听 " + addr + "\n主库 " + db +
                       "，明细目录 " + dir.path() + "\n");
}

// A busy port is a failure to start: no "started" line first.
TEST(ServeCommand, AddressInUseIsAFailureToStart) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  Listener busy;
  const std::string addr = "127.0.0.1:" + std::to_string(busy.port());
  ProcessResult r = RunKestrovan({"serve", "-db", db, "-detail-dir", "/d", "-addr", addr});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "启动失败: listen tcp " + addr + ": bind: Address already in use\n");
}

// Port 0: the start line names the port the system chose.
TEST(ServeCommand, AnyFreePortIsNamedOnceBound) {
  TempDir dir;
  auto p = StartKestrovan({"serve", "-db", dir.File("main.db"), "-addr", "127.0.0.1:0"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("明细目录"));
  p->Signal(SIGTERM);
  const ProcessResult r = p->Wait();
  const std::string prefix = "Kestrovan 0.1.0-m3 Web 界面已启动，监听 127.0.0.1:";
  ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
  const int port = std::atoi(r.out.substr(prefix.size()).c_str());
  EXPECT_GT(port, 0) << r.out;
}

TEST(ServeCommand, DatabaseThatCannotBeOpened) {
  TempDir dir;
  ProcessResult r =
      RunKestrovan({"serve", "-db", dir.File("no/such/dir/main.db"), "-addr", "127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("启动失败: ")) << r.err;
}

// Characters that mean something in a "file:" URI stay part of the name.
TEST(ServeCommand, PathWithURICharactersOpensThatFile) {
  TempDir dir;
  const std::string db = dir.File("a?mode=ro#b%20.db");
  Listener busy;
  ProcessResult r =
      RunKestrovan({"serve", "-db", db, "-addr", "127.0.0.1:" + std::to_string(busy.port())});
  EXPECT_EQ(r.exit_code, 1);  // the port is taken; the database was opened first
  EXPECT_TRUE(r.err.starts_with("启动失败: ")) << r.err;
  EXPECT_EQ(::access(db.c_str(), F_OK), 0);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM setting"), 0);
}

}  // namespace
}  // namespace kestrovan::testing
