// SenderTable: what each network sender has sent, counted while `listen`
// runs, and SenderLedger, which stores the counts in the main database.
//
// A sender is a (transport, IP address) pair. Its entry is made by the
// receiving thread on the sender's first datagram or connection, and never
// removed; the table holds a fixed number of entries (allocated at once, so
// an entry never moves), the rest of a transport's senders sharing its "*"
// entry with what cannot be put down to a sender (the kernel's drops of a
// UDP socket). Refused senders get entries of their own only up to
// kMaxRefused: a flood from spoofed addresses must not crowd out real ones.
//
// Threads: one receiving thread makes entries (Of, Unattributed) and is
// the only one to use the look-up map; any thread may update an entry's
// counters (atomics) and read Size() and entries below it. An entry's
// transport and address are written before Size() publishes it (release)
// and never change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "net/address.h"
#include "store/senders.h"

namespace kestrovan::net {

enum class Transport : uint8_t { kUDP, kTCP, kTLS };
inline constexpr int kTransports = 3;
// "udp", "tcp", "tls".
std::string_view TransportName(Transport t);

struct Sender {
  Transport transport = Transport::kUDP;
  std::string address;  // text of the IP address, or "*"
  std::atomic<int64_t> received{0}, parsed{0}, failed{0}, lost{0}, refused{0};
  std::atomic<int64_t> first_seen{0}, last_seen{0};  // Unix seconds

  store::SenderRow Row() const;  // the counters now (each read on its own)
};

class SenderTable {
 public:
  static constexpr uint32_t kCapacity = 4096;
  static constexpr uint32_t kMaxRefused = 256;

  SenderTable();
  SenderTable(const SenderTable&) = delete;
  SenderTable& operator=(const SenderTable&) = delete;

  // Receiving thread: the entry of the sender `a` over `t` (made on first
  // sight, with first_seen `now`; the transport's "*" entry when the table
  // is full, or when `refused` and kMaxRefused refused senders have one).
  // Sets its last_seen to `now`. `made` tells whether the entry is new.
  uint32_t Of(Transport t, const SenderAddr& a, int64_t now, bool refused, bool* made = nullptr);
  // Receiving thread: the transport's "*" entry.
  uint32_t Unattributed(Transport t);

  Sender& at(uint32_t i) { return entries_[i]; }
  const Sender& at(uint32_t i) const { return entries_[i]; }
  // Entries made so far: at(i) is valid for i < Size().
  uint32_t Size() const { return size_.load(std::memory_order_acquire); }

 private:
  struct Key {
    Transport t;
    SenderAddr a;
    friend bool operator==(const Key&, const Key&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.t, k.a);
    }
  };
  uint32_t make(Transport t, std::string address);

  std::unique_ptr<Sender[]> entries_;
  std::atomic<uint32_t> size_{0};
  // Receiving thread only:
  absl::flat_hash_map<Key, uint32_t> index_;
  uint32_t star_[kTransports];  // "*" entry per transport; kCapacity when not made yet
  uint32_t refused_ = 0;        // refused senders with an entry of their own
  Key last_{};                  // the previous look-up, its answer and its time
  uint32_t last_index_ = kCapacity;
  int64_t last_now_ = 0;
};

// Stores a SenderTable's counts: each Save adds what was counted since the
// previous successful one. One thread (the flusher) uses it.
class SenderLedger {
 public:
  // Opens a connection to the main database at `db_path` and creates the
  // table when absent.
  static Result<std::unique_ptr<SenderLedger>> Open(const std::string& db_path);

  // Adds the counts since the last successful Save; on failure they are
  // added by the next one.
  Status Save(const SenderTable& table);

 private:
  explicit SenderLedger(store::Database db) : db_(std::move(db)) {}

  store::Database db_;
  std::vector<store::SenderRow> saved_;  // per entry, the counts already stored
};

}  // namespace kestrovan::net
