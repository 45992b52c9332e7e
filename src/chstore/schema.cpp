// Creating the table, finding the shards, dropping old days.
#include "chstore/schema.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "chstore/client.h"
#include "chstore/sql.h"

namespace kestrovan::chstore {
namespace {

// Column order here matches kColumns, so TabSeparated insert rows line up. Each day is its own
// partition, which lets DropDaysBefore drop it whole; the ordering key fits the reader's site and
// time filters.
constexpr std::string_view kTableBody =
    "(\n"
    "  day UInt32,\n"
    "  site_id Int64,\n"
    "  ts Int64,\n"
    "  id Int64,\n"
    "  batch UInt64,\n"
    "  ip String,\n"
    "  uri String,\n"
    "  referer String,\n"
    "  ua String,\n"
    "  method String,\n"
    "  status Int64,\n"
    "  sent_bytes Int64,\n"
    "  recv_bytes Int64,\n"
    "  take_ms Int64,\n"
    "  is_page UInt8,\n"
    "  is_spider UInt8,\n"
    "  is_fake UInt8,\n"
    "  is_slow UInt8,\n"
    "  spider_id Int64,\n"
    "  device String,\n"
    "  browser String\n"
    ") ENGINE = MergeTree PARTITION BY day ORDER BY (site_id, ts, id)";

// With local set, LocalTable() is created: on a cluster `<table>_local`, and without one `table`
// itself. With distributed set, `table` is created as a Distributed table copying the local
// table's columns through AS.
Status createOn(const Endpoint& ep, const Node& node, bool local, bool distributed) {
  Client c(ep, node);
  // The database must exist before either table can be created in it.
  KV_TRY(c.Query(fmt::format("CREATE DATABASE IF NOT EXISTS {}", Name(ep.database))));
  if (local) {
    KV_TRY(c.Query(fmt::format("CREATE TABLE IF NOT EXISTS {} {}",
                               QualifiedName(ep.database, ep.LocalTable()), kTableBody)));
  }
  if (distributed) {
    // Rows are spread by their batch: a batch lands whole on one shard, so
    // whether it is stored can be told batch by batch (see sender.h).
    KV_TRY(c.Query(fmt::format(
        "CREATE TABLE IF NOT EXISTS {} AS {} ENGINE = Distributed({}, {}, {}, batch)",
        QualifiedName(ep.database, ep.table), QualifiedName(ep.database, ep.LocalTable()),
        Name(ep.cluster), Name(ep.database), Name(ep.LocalTable()))));
  }
  return {};
}

// IF NOT EXISTS leaves an existing table untouched, so this compares the endpoint server's columns
// for `table` against kColumns. Extra columns are allowed; any missing ones are listed in the
// error.
Status checkColumns(const Endpoint& ep) {
  Client c(ep);
  KV_ASSIGN(reply, c.Query(fmt::format(
                       "SELECT name FROM system.columns WHERE database = {} AND table = {} "
                       "FORMAT TabSeparated",
                       Quote(ep.database), Quote(ep.table))));
  std::set<std::string> have;
  for (auto& row : ParseTSV(reply)) {
    if (!row.empty()) have.insert(row[0]);
  }
  std::string_view list = kColumns;
  std::string missing;
  // Splits kColumns at commas and trims spaces, so "day, site_id" yields "day" and "site_id".
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string col(text::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!have.contains(col)) missing += (missing.empty() ? "" : ", ") + col;
  }
  if (!missing.empty()) {
    return Fail(fmt::format("ClickHouse 表 {} 缺少列: {}", ep.Describe(), missing));
  }
  return {};
}

}  // namespace

// Without a cluster, the only node is the endpoint's server. Given shards win next. Otherwise the
// endpoint server's system.clusters is asked, and each distinct address gets the endpoint's HTTP
// port, sorted by address.
Result<std::vector<Node>> DataNodes(const Endpoint& ep) {
  if (ep.cluster.empty()) return std::vector<Node>{ep.node};
  if (!ep.shards.empty()) return ep.shards;
  Client c(ep);
  KV_ASSIGN(reply, c.Query(fmt::format("SELECT DISTINCT host_address FROM system.clusters WHERE "
                                       "cluster = {} ORDER BY host_address FORMAT TabSeparated",
                                       Quote(ep.cluster))));
  std::vector<Node> nodes;
  for (auto& row : ParseTSV(reply)) {
    if (!row.empty() && !row[0].empty()) nodes.push_back(Node{row[0], ep.node.port});
  }
  // An empty list means ClickHouse does not know the cluster, so this is an error rather than zero
  // nodes.
  if (nodes.empty()) return Fail(fmt::format("ClickHouse 没有名为 {} 的集群", ep.cluster));
  return nodes;
}

Status EnsureSchema(const Endpoint& ep) {
  KV_ASSIGN(nodes, DataNodes(ep));
  const bool cluster = !ep.cluster.empty();
  for (const Node& n : nodes) KV_TRY(createOn(ep, n, true, cluster));
  // The endpoint server receives searches and inserts through `table`, so it needs the Distributed
  // table even when it holds no shard; local is false there because it stores no rows.
  if (cluster && std::find(nodes.begin(), nodes.end(), ep.node) == nodes.end()) {
    KV_TRY(createOn(ep, ep.node, false, true));
  }
  // Columns are checked last, against the endpoint's `table`, after every creation has succeeded.
  return checkColumns(ep);
}

namespace {

// The days (partitions) of the table's active parts on one server.
Result<std::vector<int64_t>> partitionsOn(const Endpoint& ep, Client& c) {
  // Only active parts count, so parts already merged away do not bring back a day.
  KV_ASSIGN(reply, c.Query(fmt::format("SELECT DISTINCT partition FROM system.parts WHERE "
                                       "database = {} AND table = {} AND active FORMAT "
                                       "TabSeparated",
                                       Quote(ep.database), Quote(ep.LocalTable()))));
  std::vector<int64_t> days;
  for (auto& row : ParseTSV(reply)) {
    if (row.empty()) continue;
    // Partitions that are not positive numbers below 100000000, at most eight digits, are skipped.
    if (auto d = text::ParseInt64(row[0]); d && *d > 0 && *d < 100000000) days.push_back(*d);
  }
  return days;
}

}  // namespace

Result<std::vector<int>> StoredDays(const Endpoint& ep) {
  KV_ASSIGN(nodes, DataNodes(ep));
  // The set merges the days reported by every node and sorts them ascending.
  std::set<int> days;
  for (const Node& n : nodes) {
    Client c(ep, n);
    KV_ASSIGN(found, partitionsOn(ep, c));
    for (const int64_t d : found) days.insert(static_cast<int>(d));
  }
  return std::vector<int>(days.begin(), days.end());
}

// Each node drops its own partitions below `cutoff`; YYYYMMDD values compare as plain integers in
// date order. An error on one node returns at once, keeping any drops already done on earlier
// nodes.
Result<std::vector<int>> DropDaysBefore(const Endpoint& ep, int cutoff) {
  KV_ASSIGN(nodes, DataNodes(ep));
  std::set<int> dropped;
  for (const Node& n : nodes) {
    Client c(ep, n);
    KV_ASSIGN(found, partitionsOn(ep, c));
    for (const int64_t d : found) {
      if (d >= cutoff) continue;
      KV_TRY(c.Query(fmt::format("ALTER TABLE {} DROP PARTITION {}",
                                 QualifiedName(ep.database, ep.LocalTable()), d)));
      dropped.insert(static_cast<int>(d));
    }
  }
  return std::vector<int>(dropped.begin(), dropped.end());
}

}  // namespace kestrovan::chstore
