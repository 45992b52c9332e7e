// A LineSink for the source tests: records every line, counts flushes and
// closes, and lets a test wait (bounded) until lines have arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/sink.h"

namespace kestrovan::agent::testing {

class FakeSink : public LineSink {
 public:
  explicit FakeSink(std::chrono::milliseconds flush_interval = std::chrono::milliseconds(20))
      : flush_interval_(flush_interval) {}

  void IngestLine(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      lines_count_.fetch_add(1, std::memory_order_relaxed);
    }
    cv_.notify_all();
  }
  Status Flush() override {
    Status st;
    {
      std::lock_guard lock(mu_);
      ++flushes_;
      flushed_lines_ = lines_.size();
      if (!flush_error_.empty()) st = Fail(flush_error_);
    }
    cv_.notify_all();
    return st;
  }
  Status Close() override {
    auto st = Flush();
    std::lock_guard lock(mu_);
    ++closes_;
    return st;
  }
  int64_t LinesCount() const override { return lines_count_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds FlushInterval() const override { return flush_interval_; }

  // Waits until at least `n` lines have arrived; false after a generous
  // bound (a failure, not a timing assertion).
  bool WaitForLines(size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return lines_.size() >= n; });
  }

  // Waits until at least `n` flushes have happened; false after the bound.
  bool WaitForFlushes(int n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return flushes_ >= n; });
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // Lines that had arrived at the last Flush.
  size_t FlushedLines() const {
    std::lock_guard lock(mu_);
    return flushed_lines_;
  }
  void SetFlushError(std::string e) {
    std::lock_guard lock(mu_);
    flush_error_ = std::move(e);
  }

 private:
  const std::chrono::milliseconds flush_interval_;
  mutable std::mutex mu_;       // guards everything below
  std::condition_variable cv_;  // notified on every line and flush
  std::vector<std::string> lines_;
  int flushes_ = 0;
  int closes_ = 0;
  size_t flushed_lines_ = 0;
  std::string flush_error_;
  std::atomic<int64_t> lines_count_{0};
};

}  // namespace kestrovan::agent::testing
