// Sender accounting in the main database: for each network sender (syslog
// over UDP, TCP or TLS), the lines it sent that were received, parsed and
// failed, the messages lost before parsing, the datagrams and connections
// refused, and when it was first and last seen. `listen` adds what it
// counted since its last save (AddSenderCounts); `stats`, the API and the
// page read the totals (ReadSenders).
//
// The table (net_sender) is created when absent by EnsureSenderTable, not
// by the main schema: a database that never listened on the network has
// none, and readers treat that as no senders.
//
// Threads: the functions use the connection given; the caller serialises
// its use (store/sqlite.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::store {

// One sender's figures (or what is to be added to them).
struct SenderRow {
  std::string transport;  // "udp", "tcp" or "tls"
  // The sender's IP address; "*" for what cannot be put down to one sender
  // (the kernel's drops of a UDP socket, senders beyond the tracked number).
  std::string address;
  int64_t received = 0;    // lines received (blank ones included)
  int64_t parsed = 0;      // lines parsed
  int64_t failed = 0;      // lines no parser took, and messages too long to keep
  int64_t lost = 0;        // messages lost before parsing: queue overflow, kernel drops, cut frames
  int64_t refused = 0;     // datagrams and connections refused (not in -allow, no certificate)
  int64_t first_seen = 0;  // Unix seconds; 0 when unknown
  int64_t last_seen = 0;   // Unix seconds; 0 when unknown

  friend bool operator==(const SenderRow&, const SenderRow&) = default;
};

// Creates the table when absent.
Status EnsureSenderTable(Database& db);

// Adds each row's counts to the stored ones in one transaction (a row new
// to the table is inserted): first_seen becomes the earlier known time,
// last_seen the later.
Status AddSenderCounts(Database& db, std::span<const SenderRow> rows);

// Every stored sender, by transport then address; none when the table does
// not exist.
Result<std::vector<SenderRow>> ReadSenders(Database& db);

}  // namespace kestrovan::store
