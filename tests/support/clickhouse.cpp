/*
 * Runs real clickhouse-server processes for tests. Start picks HTTP and TCP ports per shard and
 * fills each server's config template with its directory, its ports and a shared remote-servers
 * list naming every shard's TCP port. It then launches the servers one by one and waits for each
 * to answer SELECT 1 over HTTP. The post helper is a minimal HTTP/1.0 client used both for that
 * readiness probe and for Query. Kill, Restart, Pause and Resume act on one shard's child process
 * through signals, and the destructor kills whatever is still running.
 */
#include "support/clickhouse.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/nginx.h"
#include "support/temp_dir.h"

namespace kestrovan::testing {
namespace {

// Replaces every occurrence of key; the search resumes after the inserted value, so a value that
// contains the key is not expanded again.
std::string fill(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
  return text;
}

// A blocking HTTP POST to 127.0.0.1:port (the tests' own tiny client, so the
// fixture does not lean on the code under test). Empty optional on a
// transport failure; the status and body otherwise.
struct Reply {
  int status = 0;
  std::string body;
};
std::optional<Reply> post(int port, const std::string& body) {
  const int fd = Dial(port);
  if (fd < 0) return std::nullopt;
  // A server that stopped answering fails the call instead of hanging the test.
  const timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // HTTP/1.0 has the server close the connection after replying, so reading until EOF below
  // collects the whole response.
  std::string req = fmt::format(
      "POST /?wait_end_of_query=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
      body.size());
  req += body;
  size_t done = 0;
  // write may send only part of the buffer, so this loops until every byte has gone; a zero or
  // negative return gives up.
  while (done < req.size()) {
    const ssize_t n = ::write(fd, req.data() + done, req.size() - done);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The status is the number after the first space, e.g. "HTTP/1.0 200 OK" gives 200; the body is
  // everything after the blank line ending the headers.
  const size_t sp = resp.find(' ');
  const size_t end = resp.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return std::nullopt;
  Reply r;
  r.status = std::atoi(resp.c_str() + sp + 1);
  r.body = resp.substr(end + 4);
  return r;
}

}  // namespace

::testing::AssertionResult ClickHouseInstalled() {
  if (::access(kClickHouseServer, X_OK) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << kClickHouseServer << " is missing: run scripts/setup.sh --test "
         << "(it installs Debian's clickhouse-server and clickhouse-client)";
}

std::unique_ptr<ClickHouseCluster> ClickHouseCluster::Start(const std::string& dir, int shards) {
  if (!ClickHouseInstalled()) {
    // ClickHouseInstalled is called a second time only for its message.
    ADD_FAILURE() << ClickHouseInstalled().message();
    return nullptr;
  }
  std::unique_ptr<ClickHouseCluster> c(new ClickHouseCluster());
  for (int i = 0; i < shards; ++i) {
    Server s;
    s.dir = fmt::format("{}/ch{}", dir, i);
    s.http_port = FreePort();
    s.tcp_port = FreePort();
    while (s.tcp_port == s.http_port) s.tcp_port = FreePort();
    c->servers_.push_back(std::move(s));
  }
  // One "kv" cluster with a single-replica shard per server, in server order; every server gets
  // the same list.
  std::string remote = "<kv>";
  for (const Server& s : c->servers_) {
    remote += fmt::format("<shard><replica><host>127.0.0.1</host><port>{}</port></replica></shard>",
                          s.tcp_port);
  }
  remote += "</kv>";
  const std::string src = std::string(KESTROVAN_SOURCE_DIR) + "/tests/support/clickhouse/";
  for (Server& s : c->servers_) {
    std::filesystem::create_directories(s.dir);
    std::string config = ReadFile(src + "config.xml");
    config = fill(config, "@DIR@", s.dir);
    config = fill(config, "@HTTP_PORT@", std::to_string(s.http_port));
    config = fill(config, "@TCP_PORT@", std::to_string(s.tcp_port));
    config = fill(config, "@REMOTE_SERVERS@", remote);
    WriteFile(s.dir + "/config.xml", config);
    WriteFile(s.dir + "/users.xml", ReadFile(src + "users.xml"));
  }
  for (Server& s : c->servers_) {
    // Returning null destroys c, whose destructor kills the servers already launched.
    if (!c->launch(s)) return nullptr;
  }
  return c;
}

bool ClickHouseCluster::launch(Server& s) {
  s.proc = ChildProcess::Start({kClickHouseServer, "--config-file=" + s.dir + "/config.xml"});
  if (!s.proc) {
    ADD_FAILURE() << "clickhouse-server could not be started";
    return false;
  }
  // Ready when it answers; it takes a second or two to load.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Ready only when the body is exactly "1\n"; if kill with signal 0 fails, the process is gone,
    // the wait ends early and its stderr is reported.
    if (auto r = post(s.http_port, "SELECT 1"); r && r->status == 200 && r->body == "1\n") {
      return true;
    }
    if (::kill(s.proc->pid(), 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "clickhouse-server did not answer on port " << s.http_port << ": "
                << s.proc->Wait().err;
  return false;
}

ClickHouseCluster::~ClickHouseCluster() {
  for (Server& s : servers_) {
    if (s.proc) {
      s.proc->Signal(SIGKILL);
      // Wait reaps each killed child.
      s.proc->Wait();
    }
  }
}

void ClickHouseCluster::Kill(int shard) {
  Server& s = servers_[shard];
  if (!s.proc) return;
  s.proc->Signal(SIGKILL);
  s.proc->Wait();
  // A reset proc marks the shard down, so Kill, Pause and Resume then do nothing for it.
  s.proc.reset();
}

bool ClickHouseCluster::Restart(int shard) {
  Kill(shard);
  // launch reuses the same directory and ports, so data written before the kill is served again.
  return launch(servers_[shard]);
}

void ClickHouseCluster::Pause(int shard) {
  if (servers_[shard].proc) servers_[shard].proc->Signal(SIGSTOP);
}

void ClickHouseCluster::Resume(int shard) {
  if (servers_[shard].proc) servers_[shard].proc->Signal(SIGCONT);
}

bool ClickHouseCluster::HasUnreadRequest(int shard) const {
  // Lines: "sl local rem st tx_queue:rx_queue ...", addresses as hex
  // "ADDR:PORT"; an established (01) socket on the server's port with a
  // receive queue above zero holds unread bytes.
  const std::string port = fmt::format(":{:04X}", servers_[shard].http_port);
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues;
    if (!(f >> sl >> local >> remote >> state >> queues)) continue;
    // A listening socket is not in state 01, so only accepted connections on the port count.
    if (state != "01" || !local.ends_with(port)) continue;
    const size_t colon = queues.find(':');
    // The part after the colon is the receive queue in hex, e.g. "00000000:0000002A" means 42
    // unread bytes.
    if (colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) > 0) {
      return true;
    }
  }
  return false;
}

std::string ClickHouseCluster::Query(const std::string& sql, int shard) const {
  auto r = post(servers_[shard].http_port, sql);
  if (!r) {
    ADD_FAILURE() << "ClickHouse did not answer: " << sql;
    return "";
  }
  if (r->status != 200) {
    ADD_FAILURE() << "ClickHouse refused " << sql << ": " << r->body;
    return "";
  }
  return r->body;
}

std::string ClickHouseCluster::URL(const std::string& db) const {
  return fmt::format("clickhouse://127.0.0.1:{}/{}", HTTPPort(0), db);
}

std::string ClickHouseCluster::ClusterURL(const std::string& db, const std::string& table) const {
  std::string shards;
  for (const Server& s : servers_) {
    if (!shards.empty()) shards += ',';
    shards += fmt::format("127.0.0.1:{}", s.http_port);
  }
  return fmt::format("clickhouse://127.0.0.1:{}/{}?table={}&cluster=kv&shards={}", HTTPPort(0), db,
                     table, shards);
}

}  // namespace kestrovan::testing
