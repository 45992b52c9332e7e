#include "agent/datagram_queue.h"

#include <cerrno>
#include <utility>

namespace kestrovan::agent {

void ReaderChunks::roomFor(size_t n) {
  if (!current->Fits(n)) {
    full.push_back(std::move(current));
    if (spare.empty()) {
      current = std::make_unique<Chunk>();
    } else {
      current = std::move(spare.back());
      spare.pop_back();
    }
  }
  if (current->empty()) current_since = Clock::now();
}

void ReaderChunks::Add(const char* p, size_t n) {
  roomFor(n);
  current->Add(p, n);
}

void ReaderChunks::Add(std::string_view head, std::string_view body) {
  roomFor(head.size() + body.size());
  current->Add(head, body);
}

ReaderChunks::ReaderChunks() {
  for (size_t i = 0; i < kInitialSpare; ++i) spare.push_back(std::make_unique<Chunk>());
}

void DatagramQueue::hungry() {
  idle_.store(waiting_ > static_cast<int>(items_.size()), std::memory_order_relaxed);
}

void DatagramQueue::handLocked(ReaderChunks& chunks, bool partial, bool wait,
                               std::unique_lock<std::mutex>& lock) {
  size_t moved = 0;
  // At the bound the reader waits (the sink does not keep up), or, when it
  // may not, keeps what does not fit.
  const auto room = [&] {
    if (wait && bytes_ >= max_bytes_) {
      // The workers must hear of the chunks this call queued already: with
      // a bound of fewer chunks than one hand-over holds, they would
      // otherwise never make the room waited for.
      for (; moved > 0; --moved) ::sem_post(&ready_);
      room_.wait(lock, [&] { return bytes_ < max_bytes_; });
    }
    return bytes_ < max_bytes_;
  };
  const auto push = [&](ChunkPtr c) {
    bytes_ += Chunk::kBytes;
    items_.push_back(std::move(c));
    ++moved;
    hungry();
  };
  size_t handed = 0;
  while (handed < chunks.full.size() && room()) push(std::move(chunks.full[handed++]));
  chunks.full.erase(chunks.full.begin(), chunks.full.begin() + static_cast<ptrdiff_t>(handed));
  if (partial && !chunks.current->empty() && room()) {
    push(std::move(chunks.current));
    if (chunks.spare.empty()) {
      chunks.current = spare_.empty() ? nullptr : std::move(spare_.back());
      if (!spare_.empty()) spare_.pop_back();
    } else {
      chunks.current = std::move(chunks.spare.back());
      chunks.spare.pop_back();
    }
  }
  while (chunks.spare.size() < 2 && !spare_.empty()) {
    chunks.spare.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  lock.unlock();
  // Made outside the lock (an allocation may wait for another thread).
  if (chunks.current == nullptr) chunks.current = std::make_unique<Chunk>();
  // A semaphore, not a condition variable: posting never waits (a condition
  // variable's notify may wait for an internal lock a descheduled waiter
  // holds).
  for (size_t i = 0; i < moved; ++i) ::sem_post(&ready_);
}

DatagramQueue::Hand DatagramQueue::TryHand(ReaderChunks& chunks, bool partial, bool wait_at_bound) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Hand::kBusy;
  handLocked(chunks, partial && waiting_ > static_cast<int>(items_.size()), wait_at_bound, lock);
  return Hand::kDone;
}

void DatagramQueue::HandAll(ReaderChunks& chunks) {
  std::unique_lock lock(mu_);
  handLocked(chunks, true, true, lock);
}

void DatagramQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ::sem_post(&ready_);  // passed on from worker to worker
}

bool DatagramQueue::Take(ChunkPtr& chunk) {
  std::unique_lock lock(mu_);
  if (chunk != nullptr) {
    chunk->Clear();
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(chunk));
  }
  ++waiting_;
  hungry();
  lock.unlock();
  while (::sem_wait(&ready_) != 0 && errno == EINTR) {
  }
  lock.lock();
  --waiting_;
  hungry();
  if (items_.empty()) {
    // Closed: wake the next worker the same way.
    lock.unlock();
    ::sem_post(&ready_);
    chunk.reset();
    return false;
  }
  const bool was_full = bytes_ >= max_bytes_;
  ChunkPtr freed = std::move(chunk);  // a chunk beyond kMaxSpare, freed outside the lock
  chunk = std::move(items_.front());
  items_.pop_front();
  bytes_ -= Chunk::kBytes;
  hungry();
  const bool room = was_full && bytes_ < max_bytes_;
  lock.unlock();
  if (room) room_.notify_one();
  return true;
}

}  // namespace kestrovan::agent
