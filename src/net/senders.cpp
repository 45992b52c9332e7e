/*
 * Keeps per-sender counts in a fixed array whose entries are made on first sight and never move,
 * and stores them as increments. Of finds a sender's entry through a one-entry cache, then the
 * map, falling back to the transport's "*" entry when the table is nearly full or enough refused
 * senders already have entries. make publishes each entry with a release store of the size. Save
 * subtracts what it stored last from each published entry's counts and writes only the rows that
 * changed.
 */
#include "net/senders.h"

namespace kestrovan::net {

std::string_view TransportName(Transport t) {
  switch (t) {
    case Transport::kUDP:
      return "udp";
    case Transport::kTCP:
      return "tcp";
    case Transport::kTLS:
      return "tls";
  }
  return "?";
}

store::SenderRow Sender::Row() const {
  store::SenderRow r;
  r.transport = TransportName(transport);
  r.address = address;
  r.received = received.load(std::memory_order_relaxed);
  r.parsed = parsed.load(std::memory_order_relaxed);
  r.failed = failed.load(std::memory_order_relaxed);
  r.lost = lost.load(std::memory_order_relaxed);
  r.refused = refused.load(std::memory_order_relaxed);
  r.first_seen = first_seen.load(std::memory_order_relaxed);
  r.last_seen = last_seen.load(std::memory_order_relaxed);
  return r;
}

SenderTable::SenderTable() : entries_(std::make_unique<Sender[]>(kCapacity)) {
  // kCapacity marks a transport whose "*" entry is not made yet.
  for (uint32_t& s : star_) s = kCapacity;
}

uint32_t SenderTable::make(Transport t, std::string address) {
  // Only the receiving thread grows the table, so a relaxed load suffices; the release store below
  // makes the fields visible to readers that acquire Size().
  const uint32_t i = size_.load(std::memory_order_relaxed);
  entries_[i].transport = t;
  entries_[i].address = std::move(address);
  size_.store(i + 1, std::memory_order_release);
  return i;
}

uint32_t SenderTable::Unattributed(Transport t) {
  uint32_t& s = star_[static_cast<int>(t)];
  if (s == kCapacity) {
    // Room for the "*" entries is kept: each transport's is one of the last.
    s = make(t, "*");
  }
  return s;
}

uint32_t SenderTable::Of(Transport t, const SenderAddr& a, int64_t now, bool refused, bool* made) {
  if (made != nullptr) *made = false;
  const Key key{t, a};
  uint32_t i;
  // last_index_ equal to kCapacity means no look-up yet, so the default last_ never matches by
  // accident.
  if (last_index_ != kCapacity && key == last_) {
    // The same sender as the datagram before, in the same second: nothing
    // to write (the entry's line is the workers' to keep, not this thread's).
    if (now == last_now_) return last_index_;
    i = last_index_;
  } else if (auto it = index_.find(key); it != index_.end()) {
    i = it->second;
  } else if (size_.load(std::memory_order_relaxed) + kTransports >= kCapacity ||
             (refused && refused_ >= kMaxRefused)) {
    i = Unattributed(t);
  } else {
    i = make(t, a.ToString());
    index_.emplace(key, i);
    refused_ += refused;
    entries_[i].first_seen.store(now, std::memory_order_relaxed);
    if (made != nullptr) *made = true;
  }
  last_ = key;
  last_index_ = i;
  last_now_ = now;
  Sender& s = entries_[i];
  // "*" entries come from make without a first_seen, so their first look-up sets it here.
  if (s.first_seen.load(std::memory_order_relaxed) == 0)
    s.first_seen.store(now, std::memory_order_relaxed);
  s.last_seen.store(now, std::memory_order_relaxed);
  return i;
}

Result<std::unique_ptr<SenderLedger>> SenderLedger::Open(const std::string& db_path) {
  auto db = store::Database::Open(db_path);
  if (!db) return Fail(db.error());
  KV_TRY(store::EnsureSenderTable(*db));
  return std::unique_ptr<SenderLedger>(new SenderLedger(std::move(*db)));
}

Status SenderLedger::Save(const SenderTable& table) {
  const uint32_t n = table.Size();
  std::vector<store::SenderRow> now(n), delta;
  for (uint32_t i = 0; i < n; ++i) now[i] = table.at(i).Row();
  // A new entry compares against a default row with an empty address, so it is written once even
  // with zero counts; the times are written whole, not as differences.
  if (saved_.size() < n) saved_.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const store::SenderRow& was = saved_[i];
    store::SenderRow d = now[i];
    d.received -= was.received;
    d.parsed -= was.parsed;
    d.failed -= was.failed;
    d.lost -= was.lost;
    d.refused -= was.refused;
    // A row is written when anything changed, the times included: a sender
    // that sends only blank lines or only gets refused is still seen.
    if (d.received == 0 && d.parsed == 0 && d.failed == 0 && d.lost == 0 && d.refused == 0 &&
        d.first_seen == was.first_seen && d.last_seen == was.last_seen && !was.address.empty())
      continue;
    delta.push_back(std::move(d));
  }
  KV_TRY(store::AddSenderCounts(db_, delta));
  // saved_ moves forward only after the write succeeded, so a failed Save's counts go into the
  // next one.
  for (uint32_t i = 0; i < n; ++i) saved_[i] = std::move(now[i]);
  return {};
}

}  // namespace kestrovan::net
