// `listen` behind the distribution's nginx under load, as users deploy it:
// two nginx workers, three virtual hosts, each request logged as a JSON line
// to nginx's own file and pushed over syslog:server=unix: to `listen`, while
// wrk sends requests as fast as this machine serves them. nginx's file log
// is the truth: every line in it must be stored, per host.
//
// The kernel's default queue (net.unix.max_dgram_qlen = 10) is set while
// `listen` starts, as on a machine nobody has tuned: `listen` deepens its
// own socket's queue. The value found before is put back at once.
//
// Bound: at most 1 line in 1000 may be missing. On this hardware the loss
// measured is zero (bench/listen_nginx.sh), but it depends on the reader
// being given a processor within a few tens of milliseconds (a few hundred
// lines fit in the socket's queue and nginx's send buffers), which the
// kernel does not promise on a machine whose two cores are shared with the
// load generator, nginx, the test runner and other builds. A regression
// (a reader that waits for a worker, a shallow queue) loses percents.
//
// Needs /usr/sbin/nginx and /usr/bin/wrk (scripts/setup.sh --test) and
// root (to set the kernel default and to give the reader its priority); it
// fails without the programs and is skipped without root.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/socket_queue.h"
#include "store/sqlite.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::Nginx;
using testing::StartKestrovan;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kWrk = "/usr/bin/wrk";
constexpr int kLoadSeconds = 6;

// Sets the kernel setting to `value` under the lock listeners take for their
// raise; returns the value before (0 when it could not be set).
int setQueueSetting(int value) {
  const int fd = ::open(agent::kDatagramQueueSetting, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  int before = 0;
  if (::pread(fd, buf, sizeof buf - 1, 0) > 0) before = std::atoi(buf);
  const std::string text = fmt::format("{}\n", value);
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) before = 0;
  ::close(fd);
  return before;
}

// The three virtual hosts, each request logged as a JSON line to nginx's
// file and pushed to `listen` at `sock`.
std::string httpBody(const std::string& dir, int port, const std::string& sock) {
  return fmt::format(R"(  {format}
  access_log syslog:server=unix:{sock},tag=nginx kv_json;
  access_log {dir}/access.json kv_json;
  server {{ listen 127.0.0.1:{port}; server_name a.load.test; return 200 "a\n"; }}
  server {{ listen 127.0.0.1:{port}; server_name b.load.test; location / {{ return 200 "b\n"; }} location /gone/ {{ return 404; }} }}
  server {{ listen 127.0.0.1:{port}; server_name c.load.test; return 200 "c\n"; }})",
                     fmt::arg("format", testing::kNginxJSONFormat), fmt::arg("dir", dir),
                     fmt::arg("port", port), fmt::arg("sock", sock));
}

constexpr const char* kWrkScript = R"(local hosts = { "a.load.test", "b.load.test", "c.load.test" }
local paths = { "/", "/news/1", "/gone/x", "/products?id=7" }
local n = 0
function request()
  n = n + 1
  return wrk.format("GET", paths[n % #paths + 1], { ["Host"] = hosts[n % #hosts + 1] })
end
)";

// Requests per host in nginx's own file log.
std::map<std::string, int64_t> fileLogHosts(const std::string& path) {
  std::map<std::string, int64_t> hosts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ++hosts[j.is_object() && j.contains("host") ? j["host"].get<std::string>() : "?"];
  }
  return hosts;
}

std::map<std::string, int64_t> storedHosts(const std::string& db_path) {
  std::map<std::string, int64_t> hosts;
  auto db = store::Database::Open(db_path);
  if (!db) return hosts;
  auto q = db->Prepare(
      "SELECT s.name, SUM(d.request) FROM metric_day d JOIN site s ON s.id = d.site_id "
      "GROUP BY s.name");
  if (!q) return hosts;
  for (auto more = q->Step(); more && *more; more = q->Step())
    hosts[std::string(q->Text(0))] = q->Int(1);
  return hosts;
}

TEST(NginxLoad, ListenStoresEveryLineNginxLogged) {
  ASSERT_TRUE(testing::NginxInstalled());
  ASSERT_EQ(::access(kWrk, X_OK), 0) << kWrk << " missing: scripts/setup.sh --test";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the kernel setting, the reader's priority)";
  TempDir dir;
  const std::string sock = dir.File("kv.sock");
  const std::string db = dir.File("main.db");

  // The kernel's default while listen makes its socket.
  const int before = setQueueSetting(10);
  ASSERT_GT(before, 0);
  auto listen = StartKestrovan({"listen", "-db", db, "-sock", sock});
  ASSERT_TRUE(listen);
  const bool ready = listen->WaitForOutput("已就绪");
  setQueueSetting(before);
  ASSERT_TRUE(ready) << listen->Wait().err;

  auto nginx = Nginx::Start(
      dir, [&](int port) { return httpBody(dir.path(), port, sock); },
      {.workers = 2, .worker_connections = 1024, .error_log = dir.File("error.log") + " warn"});
  ASSERT_TRUE(nginx);

  WriteFile(dir.File("load.lua"), kWrkScript);
  auto wrk = testing::RunProcess({kWrk, "-t2", "-c32", fmt::format("-d{}s", kLoadSeconds), "-s",
                                  dir.File("load.lua"),
                                  fmt::format("http://127.0.0.1:{}/", nginx->port())});
  ASSERT_EQ(wrk.exit_code, 0) << wrk.err;
  std::printf("%s", wrk.out.c_str());

  // nginx has sent every line once it has stopped; listen stores what it holds.
  EXPECT_EQ(nginx->Stop().exit_code, 0);
  listen->Signal(SIGTERM);
  auto r = listen->Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto logged = fileLogHosts(dir.File("access.json"));
  const auto stored = storedHosts(db);
  int64_t total_logged = 0, total_stored = 0;
  for (const auto& [host, n] : logged) total_logged += n;
  for (const auto& [host, n] : stored) total_stored += n;
  std::printf("nginx logged %lld lines, listen stored %lld, lost %lld\n",
              static_cast<long long>(total_logged), static_cast<long long>(total_stored),
              static_cast<long long>(total_logged - total_stored));
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_GT(total_logged, 10000) << "too little load to tell anything";
  EXPECT_LE(total_stored, total_logged);
  EXPECT_LE(total_logged - total_stored, total_logged / 1000) << r.err;
  for (const auto& [host, n] : logged) {
    const auto it = stored.find(host);
    ASSERT_NE(it, stored.end()) << host;
    EXPECT_LE(n - it->second, n / 1000) << host;
  }
  EXPECT_EQ(r.err.find("警告"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestrovan::cli
