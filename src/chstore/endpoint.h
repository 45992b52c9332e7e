// Endpoint: where the ClickHouse detail store lives, read from the
// -detail-store value
//
//   clickhouse://[USER@]HOST:PORT/DATABASE[?table=T&cluster=C&shards=H:P,H:P&timeout=S]
//
// HOST:PORT is ClickHouse's HTTP interface. `table` (default "requests") is
// the table searched and written. With `cluster`, `table` is a Distributed
// table over that cluster and each shard keeps its rows in `<table>_local`;
// `shards` names the shards' HTTP interfaces (default: the hosts of the
// cluster as ClickHouse lists them, on PORT), which the store needs for what
// a Distributed table does not pass on: creating the local tables, dropping
// old days, repairing a half-written batch. `timeout` bounds every request
// (seconds, default 30).
//
// The password never comes from the command line (where any user of the
// machine can read it in the process list): it is taken from the
// environment variable KESTROVAN_CLICKHOUSE_PASSWORD, or the first line of
// the file named by KESTROVAN_CLICKHOUSE_PASSWORD_FILE or by the URL's
// `password_file` parameter. A URL that carries a password is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrovan::chstore {

// One server's HTTP interface.
struct Node {
  std::string host;
  int port = 0;
  bool operator==(const Node&) const = default;
};

struct Endpoint {
  Node node;                 // the server every search and insert goes to
  std::string user;          // empty: ClickHouse's "default"
  std::string password;      // from the environment or a file, never the URL
  std::string database;      // a plain identifier
  std::string table;         // the table searched and written
  std::string cluster;       // set: `table` is Distributed over this cluster
  std::vector<Node> shards;  // given shards (cluster only); empty: ask the server
  int timeout_sec = 30;      // every request: connect, send and receive
  // The table that holds the rows on each server: `table`, or for a cluster
  // `<table>_local`.
  std::string LocalTable() const;
  // "HOST:PORT/DATABASE.TABLE": for messages (no user, no password).
  std::string Describe() const;
};

// True when `value` names a ClickHouse detail store (starts with "clickhouse://").
bool IsClickHouseURL(std::string_view value);

// Reads the environment variable `name`; empty optional when unset. Tests
// pass their own.
using EnvFn = std::function<std::optional<std::string>(const char* name)>;

// Parses the URL and takes the password as said above. Every failure is a
// message for the user (Chinese), naming what is wrong but never a password.
Result<Endpoint> ParseEndpoint(std::string_view url, const EnvFn& env = {});

// A plain ClickHouse identifier: [A-Za-z_][A-Za-z0-9_]*, at most 64 bytes.
bool IsIdentifier(std::string_view s);

}  // namespace kestrovan::chstore
