// Client: statements to one ClickHouse server over its HTTP interface
// (cpp-httplib), with the endpoint's user, password and timeouts.
//
// Not thread-safe: each thread (the sender, each API request) makes its
// own; one costs a connection, kept open between its statements.
//
// Failures come back as values: a connection that cannot be made or breaks
// ("ClickHouse 无法连接 ...") and a statement the server refuses ("ClickHouse
// 报错: <the server's first line>"). Neither names the password. A read
// statement runs with wait_end_of_query, so an error met halfway is an
// error reply rather than a cut-short 200.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "chstore/endpoint.h"

namespace httplib {
class Client;
}

namespace kestrovan::chstore {

// Extra URL parameters of one request (settings such as
// insert_distributed_sync, or query_id).
using Params = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // Talks to `node` (the endpoint's own, or a shard's) with the endpoint's
  // credentials and timeout.
  Client(const Endpoint& ep, const Node& node);
  explicit Client(const Endpoint& ep) : Client(ep, ep.node) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one statement (the body of the request) and returns the reply body.
  Result<std::string> Query(std::string_view sql, const Params& params = {});
  // INSERT INTO `table` FORMAT TabSeparated, with `rows` as the body.
  Status Insert(std::string_view qualified_table, std::string_view rows, const Params& params = {});

  const Node& node() const { return node_; }

 private:
  Result<std::string> post(const std::string& path, std::string_view body);

  Node node_;
  std::unique_ptr<httplib::Client> http_;
};

// The value of a TabSeparated reply of one row and one column ("1\n" -> "1").
std::string_view SingleValue(std::string_view reply);
// Splits a TabSeparated reply into rows of unescaped fields.
std::vector<std::vector<std::string>> ParseTSV(std::string_view reply);

}  // namespace kestrovan::chstore
