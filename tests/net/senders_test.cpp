/*
 * Checks the sender bookkeeping. SenderTable gives out one id per (transport, address) pair and
 * records the first and last time stamps it saw for that pair. It caps refused senders and the
 * table as a whole by sending any overflow to a "*" entry for each transport. SenderLedger writes
 * the table's counters to a database as the increase since its previous save, so totals keep
 * growing across saves and across separate runs. store::ReadSenders reads those rows back.
 */
#include "net/senders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "store/senders.h"
#include "support/temp_dir.h"

namespace kestrovan::net {
namespace {

using kestrovan::testing::TempDir;

SenderAddr v4(uint32_t host_order) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(host_order);
  return SenderAddr::Of(reinterpret_cast<const sockaddr*>(&sin));
}

TEST(SenderTable, OneEntryPerTransportAndAddress) {
  SenderTable t;
  bool made = false;
  // The third argument is the time stamp and the optional pointer reports whether this call
  // created the entry. Only the creating call (time 100 here) sets first_seen; later look-ups move
  // only last_seen.
  const uint32_t a = t.Of(Transport::kUDP, v4(0x7f000001), 100, false, &made);
  EXPECT_TRUE(made);
  EXPECT_EQ(t.Of(Transport::kUDP, v4(0x7f000001), 105, false, &made), a);
  EXPECT_FALSE(made);
  // The same address over TCP gets a new id, and so does a new address over UDP. The key is
  // therefore the pair, not the address alone.
  const uint32_t b = t.Of(Transport::kTCP, v4(0x7f000001), 106, false);
  const uint32_t c = t.Of(Transport::kUDP, v4(0x7f000002), 107, false);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(t.Of(Transport::kUDP, v4(0x7f000001), 110, false), a);  // after another look-up
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.at(a).address, "127.0.0.1");
  // first_seen stays at the creating call's 100. last_seen follows the latest look-up of this
  // entry, 110, and is not moved by the other entries' 106 and 107.
  EXPECT_EQ(t.at(a).first_seen.load(), 100);
  EXPECT_EQ(t.at(a).last_seen.load(), 110);
  EXPECT_EQ(TransportName(t.at(b).transport), "tcp");
}

// Spoofed refused addresses fill only their share; past the table's size
// everyone shares the transport's "*" entry.
TEST(SenderTable, BoundedAgainstFloods) {
  SenderTable t;
  // Every address here is refused and distinct, and there are kMaxRefused + 50 of them. Only
  // kMaxRefused get their own entries, so the last 50 land on UDP's shared "*" entry.
  for (uint32_t i = 0; i < SenderTable::kMaxRefused + 50; ++i)
    t.Of(Transport::kUDP, v4(0x0a000000 + i), 1, /*refused=*/true);
  EXPECT_EQ(t.Size(), SenderTable::kMaxRefused + 1);  // and the "*" entry
  const uint32_t star = t.Unattributed(Transport::kUDP);
  EXPECT_EQ(t.at(star).address, "*");
  // With the refused share full, another new refused address maps to the existing "*" entry
  // instead of growing the table.
  EXPECT_EQ(t.Of(Transport::kUDP, v4(0x0b000000), 1, true), star);
  // An allowed sender still gets its own entry.
  EXPECT_NE(t.Of(Transport::kUDP, v4(0x0c000000), 1, false), star);
  // These allowed TCP senders push the table past its total capacity. Size stays at or below
  // kCapacity, and any TCP sender that follows gets TCP's "*" entry.
  for (uint32_t i = 0; i < SenderTable::kCapacity; ++i)
    t.Of(Transport::kTCP, v4(0x0d000000 + i), 1, false);
  EXPECT_LE(t.Size(), SenderTable::kCapacity);
  EXPECT_EQ(t.at(t.Of(Transport::kTCP, v4(0x0e000000), 1, false)).address, "*");
  // TLS has no senders at all, yet its "*" entry can still be created after the table is full.
  EXPECT_EQ(t.at(t.Unattributed(Transport::kTLS)).address, "*");  // room kept for each "*"
}

// Each save adds what was counted since the last one; a second run adds to
// the first run's totals.
TEST(SenderLedger, AddsCountsAcrossSavesAndRuns) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  {
    SenderTable t;
    auto ledger = SenderLedger::Open(db);
    ASSERT_TRUE(ledger) << ledger.error().message;
    const uint32_t a = t.Of(Transport::kUDP, v4(0xc0000201), 1000, false);
    t.at(a).received = 10;
    t.at(a).parsed = 9;
    t.at(a).failed = 1;
    // The first save writes received 10, parsed 9, failed 1. The second save adds only the growth
    // since then: 5, 5, 0 and lost 2.
    ASSERT_TRUE((*ledger)->Save(t));
    t.at(a).received = 15;
    t.at(a).parsed = 14;
    t.at(a).lost = 2;
    t.Of(Transport::kUDP, v4(0xc0000201), 1010, false);
    const uint32_t r = t.Of(Transport::kTCP, v4(0xcb007101), 1005, true);
    t.at(r).refused = 3;
    ASSERT_TRUE((*ledger)->Save(t));
    ASSERT_TRUE((*ledger)->Save(t));  // nothing new: nothing added
  }
  {
    SenderTable t;
    auto ledger = SenderLedger::Open(db);
    ASSERT_TRUE(ledger);
    // A fresh table in a second run adds 5/5 to the stored totals. Received becomes 10+5+5=20 and
    // parsed becomes 9+5+5=19. first_seen stays 1000 and last_seen becomes 2000.
    const uint32_t a = t.Of(Transport::kUDP, v4(0xc0000201), 2000, false);
    t.at(a).received = 5;
    t.at(a).parsed = 5;
    ASSERT_TRUE((*ledger)->Save(t));
  }
  auto d = store::Database::Open(db);
  ASSERT_TRUE(d);
  auto rows = store::ReadSenders(*d);
  ASSERT_TRUE(rows) << rows.error().message;
  // Each row reads transport, address, received, parsed, failed, lost, refused, first seen, last
  // seen. The vector comparison also checks that the tcp row comes first.
  const std::vector<store::SenderRow> want = {
      {"tcp", "203.0.113.1", 0, 0, 0, 0, 3, 1005, 1005},
      {"udp", "192.0.2.1", 20, 19, 1, 2, 0, 1000, 2000},
  };
  EXPECT_EQ(*rows, want);
}

// A fresh database that has never held senders reads as an empty list, not as an error.
TEST(ReadSenders, NoTableIsNoSenders) {
  TempDir dir;
  auto d = store::Database::Open(dir.File("main.db"));
  ASSERT_TRUE(d);
  auto rows = store::ReadSenders(*d);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace kestrovan::net
