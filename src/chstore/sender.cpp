// The exactly-once send of spooled batches.
#include "chstore/sender.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "chstore/client.h"
#include "chstore/schema.h"
#include "chstore/sql.h"

namespace kestrovan::chstore {
namespace {

// Polls run up to 100 rounds 100 ms apart, about 10 s per server, before giving up.
constexpr int kSettleRounds = 100;
constexpr auto kSettlePause = std::chrono::milliseconds(100);

// Every insert's query_id starts with this spool-specific prefix, so settle() can find them with
// LIKE.
std::string queryPrefix(const Spool& spool) { return "kv-" + spool.UidText() + "-"; }

// Every server an insert of ours may still be running on.
Result<std::vector<Node>> involvedNodes(const Endpoint& ep) {
  KV_ASSIGN(nodes, DataNodes(ep));
  // The endpoint server runs the initial insert into the Distributed table, so it is polled too
  // even when it holds no shard.
  if (std::find(nodes.begin(), nodes.end(), ep.node) == nodes.end()) nodes.push_back(ep.node);
  return nodes;
}

// Waits until no insert of this spool runs on any server, so that what the
// count sees can no longer change.
Status settle(const Endpoint& ep, const Spool& spool) {
  KV_ASSIGN(nodes, involvedNodes(ep));
  const std::string like = Quote(queryPrefix(spool) + "%");
  for (const Node& n : nodes) {
    Client c(ep, n);
    for (int round = 0;; ++round) {
      // initial_query_id also catches the parts of a distributed insert that shards run under
      // their own ids.
      KV_ASSIGN(reply, c.Query(fmt::format("SELECT count() FROM system.processes WHERE query_id "
                                           "LIKE {0} OR initial_query_id LIKE {0}",
                                           like)));
      if (SingleValue(reply) == "0") break;
      if (round == kSettleRounds) {
        return Fail(fmt::format("ClickHouse {}:{} 上仍有未结束的明细写入", n.host, n.port));
      }
      // Halfway through the rounds, about 5 s, the lingering inserts are killed; the result is
      // ignored and polling goes on until the count is 0 or the rounds run out.
      if (round == kSettleRounds / 2) {
        (void)c.Query(fmt::format("KILL QUERY WHERE query_id LIKE {} SYNC", like));
      }
      std::this_thread::sleep_for(kSettlePause);
    }
  }
  return {};
}

std::string idList(std::span<const SpoolBatch> batches) {
  std::string s;
  for (const SpoolBatch& b : batches) {
    if (!s.empty()) s += ',';
    s += std::to_string(b.id);
  }
  return s;
}

// Rows stored per batch id.
Result<std::map<uint64_t, int64_t>> storedRows(const Endpoint& ep, int day,
                                               std::span<const SpoolBatch> batches) {
  // Counts go through `table`, the Distributed table on a cluster, so one query covers every
  // shard; a batch with no stored rows is absent from the map.
  Client c(ep);
  KV_ASSIGN(reply,
            c.Query(fmt::format("SELECT batch, count() FROM {} WHERE day = {} AND batch "
                                "IN ({}) GROUP BY batch FORMAT TabSeparated",
                                QualifiedName(ep.database, ep.table), day, idList(batches))));
  std::map<uint64_t, int64_t> out;
  for (auto& row : ParseTSV(reply)) {
    if (row.size() < 2) continue;
    // A batch id that does not parse becomes 0.
    out[std::strtoull(row[0].c_str(), nullptr, 10)] = text::ParseInt64(row[1]).value_or(0);
  }
  return out;
}

// Deletes the rows of half-stored batches on every data node and waits for
// the deletion to finish.
Status removeRows(const Endpoint& ep, int day, std::span<const SpoolBatch> batches) {
  KV_ASSIGN(nodes, DataNodes(ep));
  for (const Node& n : nodes) {
    Client c(ep, n);
    // The delete runs on each node's local table. The wait below ends only when no mutation of
    // that table is unfinished, including mutations not started here.
    KV_TRY(c.Query(fmt::format("ALTER TABLE {} DELETE WHERE day = {} AND batch IN ({})",
                               QualifiedName(ep.database, ep.LocalTable()), day, idList(batches))));
    for (int round = 0;; ++round) {
      KV_ASSIGN(reply, c.Query(fmt::format("SELECT count() FROM system.mutations WHERE database "
                                           "= {} AND table = {} AND NOT is_done",
                                           Quote(ep.database), Quote(ep.LocalTable()))));
      if (SingleValue(reply) == "0") break;
      if (round == kSettleRounds) return Fail("ClickHouse 删除半写入的明细批次超时");
      std::this_thread::sleep_for(kSettlePause);
    }
  }
  return {};
}

}  // namespace

// Only if some batch is uncertain is the store checked first. Each batch is then done (all rows
// stored), left (none stored), or partial. For example, with 500 rows: 500 stored means it is
// dropped from the spool, 0 means it is sent, and 200 means those rows are deleted and it is sent
// again.
Status SendBatches(const Endpoint& ep, Spool& spool, std::vector<SpoolBatch> batches,
                   uint64_t attempt) {
  if (batches.empty()) return {};
  // Every batch is assumed to share the first one's day; step() groups batches by day.
  const int day = batches.front().day;
  const bool uncertain =
      std::any_of(batches.begin(), batches.end(), [](const SpoolBatch& b) { return b.uncertain; });
  if (uncertain) {
    KV_TRY(settle(ep, spool));
    KV_ASSIGN(stored, storedRows(ep, day, batches));
    std::vector<SpoolBatch> done, partial, left;
    for (SpoolBatch& b : batches) {
      const auto it = stored.find(b.id);
      const int64_t have = it == stored.end() ? 0 : it->second;
      // A batch of 0 rows is never counted as done; with nothing stored it falls into `left`.
      if (have == b.rows && b.rows > 0) {
        done.push_back(std::move(b));
      } else if (have == 0) {
        left.push_back(std::move(b));
      } else {
        // This copy is taken before the move below, since the batch goes into both lists.
        partial.push_back(b);
        left.push_back(std::move(b));
      }
    }
    // Done batches leave the spool before the deletion and the resend, so a later failure cannot
    // send them twice.
    spool.Remove(done);
    if (!partial.empty()) KV_TRY(removeRows(ep, day, partial));
    batches = std::move(left);
    if (batches.empty()) return {};
  }
  std::string body;
  for (const SpoolBatch& b : batches) {
    // Failing to read a body returns before any insert, without marking the batches uncertain.
    KV_ASSIGN(part, spool.Body(b));
    body += part;
  }
  Client c(ep);
  const Params params = {
      {"query_id", fmt::format("{}{}-{}", queryPrefix(spool), batches.front().seq, attempt)},
      // A Distributed table answers only once every shard has the rows, so
      // the count above sees what an insert stored.
      {"insert_distributed_sync", "1"},
      {"max_insert_block_size", "1048576"},
  };
  if (auto st = c.Insert(QualifiedName(ep.database, ep.table), body, params); !st) {
    // The insert may have stored some rows, so all its batches become uncertain and the next
    // attempt counts them first.
    spool.MarkUncertain(batches);
    return st;
  }
  spool.Remove(batches);
  return {};
}

Sender::Sender(Endpoint ep, Spool& spool, SenderOptions opts)
    : ep_(std::move(ep)), spool_(spool), opts_(std::move(opts)) {}

Sender::~Sender() { Stop(); }

void Sender::Start() {
  // Calling Start while the thread exists does nothing; the caller's signal mask is restored right
  // after the thread is created.
  if (thread_.joinable()) return;
  // Born with the process's signals blocked, so that a SIGTERM reaches the
  // command's signal watcher and not this thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { loop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The flag is set under the lock before both waits are woken, so neither the loop nor Drain can
// miss it; a second call does nothing more.
void Sender::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  idle_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sender::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  wake_.notify_all();
}

bool Sender::Drain(std::chrono::milliseconds wait) {
  Notify();
  std::unique_lock lock(mu_);
  // Returns true only if the spool has no ready batch; a Stop or the timeout ends the wait with
  // the final check deciding.
  return idle_.wait_for(lock, wait, [this] { return spool_.ReadyCount() == 0 || stop_; }) &&
         spool_.ReadyCount() == 0;
}

std::string Sender::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

void Sender::fail(const Error& e) {
  std::lock_guard lock(mu_);
  // Only the first failure after a success is reported, so repeated failures do not repeat the
  // message.
  if (last_error_.empty() && opts_.say) {
    opts_.say(fmt::format("明细写入 ClickHouse 失败，先暂存在磁盘上（{}）", e.message));
  }
  last_error_ = e.message;
}

// Returns true when something moved: a group was sent, or only expired batches were dropped.
// Returns false when idle or failed.
bool Sender::step() {
  // prepare runs before every step until it succeeds once; a failure returns before prepared_ is
  // set.
  if (!prepared_ && opts_.prepare) {
    if (auto st = opts_.prepare(); !st) {
      fail(st.error());
      return false;
    }
  }
  prepared_ = true;
  // Housekeeping runs at most once per housekeeping_every; its failure is only reported and does
  // not stop the send.
  if (opts_.housekeeping && std::chrono::steady_clock::now() >= next_housekeeping_) {
    next_housekeeping_ = std::chrono::steady_clock::now() + opts_.housekeeping_every;
    if (auto st = opts_.housekeeping(); !st && opts_.say) {
      opts_.say(fmt::format("ClickHouse 明细保留期清理失败（{}）", st.error().message));
    }
  }
  // At most 1000 ready batches are considered per step.
  std::vector<SpoolBatch> ready = spool_.Ready(1000);
  if (ready.empty()) return false;
  // A cutoff of 0 disables expiry.
  const int cutoff = opts_.cutoff ? opts_.cutoff() : 0;
  std::vector<SpoolBatch> expired, group;
  int64_t rows = 0, bytes = 0;
  for (SpoolBatch& b : ready) {
    if (cutoff > 0 && b.day < cutoff) {
      expired.push_back(std::move(b));
      continue;
    }
    // One insert per day: a day is one partition, so one part per shard.
    if (!group.empty() && (b.day != group.front().day || rows + b.rows > opts_.max_rows ||
                           bytes + b.bytes > opts_.max_bytes)) {
      break;
    }
    rows += b.rows;
    bytes += b.bytes;
    group.push_back(std::move(b));
  }
  if (!expired.empty()) {
    int64_t n = 0;
    for (const SpoolBatch& b : expired) n += b.rows;
    spool_.Remove(expired);
    expired_rows_ += n;
    if (opts_.say) opts_.say(fmt::format("明细暂存中 {} 行已过保留期，不再写入 ClickHouse", n));
  }
  // Dropping expired batches counts as progress even with nothing sent.
  if (group.empty()) return true;
  const Status st = SendBatches(ep_, spool_, group, ++attempt_);
  if (!st) {
    fail(st.error());
    return false;
  }
  // This includes rows of batches that the uncertain check found already stored.
  sent_rows_ += rows;
  std::lock_guard lock(mu_);
  // The recovery message appears only after a failure has been recorded.
  if (!last_error_.empty() && opts_.say) opts_.say("ClickHouse 已恢复，继续写入暂存的明细");
  last_error_.clear();
  return true;
}

void Sender::loop() {
  // Progress resets the wait and each failure doubles it up to max_backoff. With first 1 s and max
  // 60 s, the waits are 1, 2, 4, 8, 16, 32, 60, 60 s.
  auto backoff = opts_.first_backoff;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    const bool progressed = step();
    std::unique_lock lock(mu_);
    if (stop_) return;
    if (progressed) {
      backoff = opts_.first_backoff;
      continue;
    }
    if (spool_.ReadyCount() == 0) {
      // Wakes Drain, whose predicate sees the empty spool.
      idle_.notify_all();
      // Woken by new batches; otherwise in time for the housekeeping.
      wake_.wait_for(lock, opts_.housekeeping_every, [this] { return stop_ || notified_; });
      // A Notify made during step() leaves notified_ set, so the next idle wait returns at once;
      // clearing it here makes a later Notify count again.
      notified_ = false;
      continue;
    }
    // Failed: wait, then try again (a Notify does not cut the wait short,
    // or a busy writer would hammer a server that is down).
    wake_.wait_for(lock, backoff, [this] { return stop_; });
    backoff = std::min(opts_.max_backoff, backoff * 2);
  }
}

}  // namespace kestrovan::chstore
