// DatagramQueue: received datagrams on their way from the socket reader of
// `listen` to the threads that hand them to the sink.
//
// nginx sends its log lines without waiting and drops a line when the
// socket's queue is full, so the reader must take datagrams off the socket
// before that queue fills, whatever the rest of the process is doing. It
// therefore never waits for a lock that a worker holds: a worker may be
// descheduled while holding it (the machine busy with nginx itself), and the
// reader, often the only thread of the process that must not wait, would
// wait with it. The reader packs datagrams into chunks of memory it owns and
// hands chunks over when the lock is free at once (try_lock), keeping them
// otherwise; it waits only when the bytes queued reach the bound (the sink
// cannot keep up; the kernel's queue is then the only buffer left). Chunks
// are reused, so the steady state allocates nothing on the reader's side
// (an allocation could also wait for a lock a worker holds).
//
// A chunk is the unit of hand-over: one lock and one wake-up of one worker
// per chunk, however many datagrams it holds. At a web server's pace each
// datagram comes alone, and a chunk handed over per datagram would cost a
// worker's wake-up per log line; the reader therefore
// hands a chunk that is not full only once it has held it for a while
// (ReaderChunks::CurrentAge, see listen.cpp), or when stopping.
//
// Order: datagrams stay in the order received within a chunk, and chunks are
// taken oldest first; with several workers, chunks taken one after another
// may be fed to the sink at the same time.
//
// Threads: one reader (Hand*, Close), any number of workers (Take).
// mu_ guards every field below it; the reader's chunks are its own until
// handed over.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace kestrovan::agent {

// Datagrams packed one after another.
class Chunk {
 public:
  static constexpr size_t kBytes = 256 << 10;  // text a chunk holds (at least one datagram)
  static constexpr size_t kDatagrams = 4096;   // datagrams a chunk holds at most

  Chunk() {
    bytes_.reserve(kBytes);
    ends_.reserve(kDatagrams);
  }
  bool Fits(size_t n) const {
    return ends_.empty() || (ends_.size() < kDatagrams && bytes_.size() + n <= kBytes);
  }
  // Appends one datagram (Fits(n) must hold, or n exceed kBytes in an empty chunk).
  void Add(const char* p, size_t n) {
    bytes_.insert(bytes_.end(), p, p + n);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  // Appends one datagram made of two pieces (a header of the reader's own
  // and the bytes received); Fits(head.size() + body.size()) as above.
  void Add(std::string_view head, std::string_view body) {
    bytes_.insert(bytes_.end(), head.begin(), head.end());
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  bool empty() const { return ends_.empty(); }
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + begin, ends_[i] - begin);
  }
  void Clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  std::vector<char> bytes_;
  std::vector<uint32_t> ends_;  // end of each datagram in bytes_
};

using ChunkPtr = std::unique_ptr<Chunk>;

// What the reader holds: the chunk being filled, full ones not handed over
// yet, and empty ones to fill next.
struct ReaderChunks {
  using Clock = std::chrono::steady_clock;
  // Chunks made at the start, so that a burst does not have to allocate.
  static constexpr size_t kInitialSpare = 4;
  ReaderChunks();

  ChunkPtr current = std::make_unique<Chunk>();
  std::vector<ChunkPtr> full;
  std::vector<ChunkPtr> spare;
  Clock::time_point current_since;  // when `current` got its first datagram

  // Appends a datagram, starting a new chunk when the current one is full.
  void Add(const char* p, size_t n);
  // The same for a datagram in two pieces (Chunk::Add).
  void Add(std::string_view head, std::string_view body);
  bool Holding() const { return !full.empty() || !current->empty(); }
  // How long the oldest datagram of `current` (not empty) has waited in it.
  Clock::duration CurrentAge(Clock::time_point now) const { return now - current_since; }

 private:
  // Makes `current` a chunk with room for n bytes (a fresh one when it has none).
  void roomFor(size_t n);
};

class DatagramQueue {
 public:
  // Chunks the reader may hold (16 MiB) before it waits for the lock
  // instead: enough to outlast a worker descheduled while it holds it.
  static constexpr size_t kMaxHeld = 64;
  // Emptied chunks kept for reuse; the rest are freed.
  static constexpr size_t kMaxSpare = 32;

  explicit DatagramQueue(size_t max_bytes) : max_bytes_(max_bytes) { ::sem_init(&ready_, 0, 0); }
  ~DatagramQueue() { ::sem_destroy(&ready_); }
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  enum class Hand { kDone, kBusy };
  // Reader: moves the full chunks into the queue, and the current one too
  // when `partial` and a worker waits with nothing queued for it; refills
  // the spare chunks. Each chunk queued wakes one worker.
  // Never waits for the lock: kBusy when another thread holds it. Waits only
  // while the queue is at its bound, and not even then without
  // `wait_at_bound`: the chunks that do not fit stay with the reader.
  Hand TryHand(ReaderChunks& chunks, bool partial, bool wait_at_bound = true);
  // Reader: the same, waiting for the lock; everything held is handed over.
  void HandAll(ReaderChunks& chunks);
  // Whether a worker waits with nothing queued for it (read without the lock).
  bool WorkerIdle() const { return idle_.load(std::memory_order_relaxed); }

  // No more datagrams will come: Take returns false once the queue is empty.
  void Close();

  // Worker: gives `chunk` (if any) back for reuse, then takes the oldest
  // chunk into it: one lock and at most one wait per chunk. Waits while the
  // queue is empty and open; false when it is empty and closed.
  bool Take(ChunkPtr& chunk);

 private:
  void hungry();  // updates idle_; mu_ held
  void handLocked(ReaderChunks& chunks, bool partial, bool wait,
                  std::unique_lock<std::mutex>& lock);

  const size_t max_bytes_;
  std::mutex mu_;
  sem_t ready_;                    // posted once per chunk queued, and at Close
  std::condition_variable room_;   // the queue fell below its bound
  std::deque<ChunkPtr> items_;     // oldest first
  size_t bytes_ = 0;               // Chunk::kBytes per chunk in items_
  std::vector<ChunkPtr> spare_;    // emptied chunks, for the reader to reuse
  int waiting_ = 0;                // workers waiting in Take
  std::atomic<bool> idle_{false};  // waiting_ > items_.size(), for the reader
  bool closed_ = false;
};

}  // namespace kestrovan::agent
