// The ClickHouse side of the detail store: the table of requests, the
// servers it lives on, and dropping whole days.
//
// One table, partitioned by day (the request's local date as YYYYMMDD, the
// day whose SQLite detail file the row would go to), ordered by site, time
// and the row's id within its day. Texts are stored as they are, not as ids
// of the main database's dictionaries: the filters (URL contains, IP begins
// with, method) then run inside ClickHouse over its own columns, on every
// shard at once, instead of first scanning a dictionary of millions of
// texts in SQLite for an id list of unbounded length; and the rows mean
// something without this installation's main database. ClickHouse's column
// compression takes most of the repetition out of the texts.
//
// Works on ClickHouse 18.16 (Debian 12) and current releases: plain
// MergeTree with PARTITION BY/ORDER BY, no LowCardinality (experimental on
// 18.16), no TTL (absent on 18.16; days are dropped with ALTER TABLE ... DROP
// PARTITION), no ON CLUSTER (it needs ZooKeeper): on a cluster each shard's
// server is asked directly.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "chstore/endpoint.h"

namespace kestrovan::chstore {

// The columns, in the order a TabSeparated row of the insert has them.
inline constexpr const char* kColumns =
    "day, site_id, ts, id, batch, ip, uri, referer, ua, method, status, sent_bytes, recv_bytes, "
    "take_ms, is_page, is_spider, is_fake, is_slow, spider_id, device, browser";

// The servers that hold rows: the endpoint's server for a single table; for
// a cluster the shards given in the URL, else those ClickHouse lists for
// the cluster (their addresses, on the endpoint's port).
Result<std::vector<Node>> DataNodes(const Endpoint& ep);

// Creates the database and the table when missing (on a cluster the local
// table on every shard and the Distributed table on every shard and on the
// endpoint's server), then checks that the table has every column.
Status EnsureSchema(const Endpoint& ep);

// The days (YYYYMMDD) stored on any data node, ascending.
Result<std::vector<int>> StoredDays(const Endpoint& ep);
// Drops every day before `cutoff` (YYYYMMDD) on every data node; returns
// the days dropped.
Result<std::vector<int>> DropDaysBefore(const Endpoint& ep, int cutoff);

}  // namespace kestrovan::chstore
