// Debian's clickhouse-server as child processes of a test: one server, or
// several forming the cluster "kv" (one shard each), on free loopback ports,
// with their data under the test's directory. The configuration comes from
// tests/support/clickhouse/ (made from the minimal server Debian's 18.16
// runs with). A test that needs ClickHouse fails, rather than skips, on a
// machine without it (scripts/setup.sh --test installs it).
//
// Start-up takes a second or two, so a test suite starts one fixture for
// all its cases (SetUpTestSuite) and each case uses a database of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace kestrovan::testing {

inline constexpr const char* kClickHouseServer = "/usr/sbin/clickhouse-server";

// Success when the server can be run; otherwise says how to install it.
::testing::AssertionResult ClickHouseInstalled();

class ClickHouseCluster {
 public:
  // `shards` servers under `dir` (kept by the caller). Null, with a test
  // failure added, when one does not answer.
  static std::unique_ptr<ClickHouseCluster> Start(const std::string& dir, int shards = 1);
  ~ClickHouseCluster();
  ClickHouseCluster(const ClickHouseCluster&) = delete;
  ClickHouseCluster& operator=(const ClickHouseCluster&) = delete;

  int shards() const { return static_cast<int>(servers_.size()); }
  int HTTPPort(int shard = 0) const { return servers_[shard].http_port; }

  // Kills server `shard` at once (SIGKILL), as a crash would.
  void Kill(int shard = 0);
  // Starts it again on the same ports and data; false (and a failure added)
  // when it does not answer.
  bool Restart(int shard = 0);
  // Stops server `shard` (SIGSTOP) and lets it go on (SIGCONT): while it is
  // stopped the kernel still accepts connections and takes their bytes, so
  // a request sent meanwhile waits whole, unanswered, in its socket.
  void Pause(int shard = 0);
  void Resume(int shard = 0);
  // Whether a connection to server `shard`'s HTTP port holds request bytes
  // the server has not read yet (/proc/net/tcp).
  bool HasUnreadRequest(int shard = 0) const;

  // Runs a statement on server `shard` over HTTP and returns the reply
  // body; a failure (transport or an error status) is a test failure and "".
  std::string Query(const std::string& sql, int shard = 0) const;

  // "clickhouse://127.0.0.1:PORT/DB" of shard 0, and for a cluster the
  // Distributed table over all shards with their HTTP addresses.
  std::string URL(const std::string& db) const;
  std::string ClusterURL(const std::string& db, const std::string& table = "requests") const;

 private:
  struct Server {
    std::string dir;
    int http_port = 0;
    int tcp_port = 0;
    std::unique_ptr<ChildProcess> proc;
  };
  ClickHouseCluster() = default;
  bool launch(Server& s);

  std::vector<Server> servers_;
};

}  // namespace kestrovan::testing
