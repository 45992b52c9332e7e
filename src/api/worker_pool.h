// The threads that serve connections: started on demand up to a ceiling and
// kept afterwards. Each connection holds one thread for its whole life
// (keep-alive included), so a small fixed pool would let a few idle clients
// starve everyone else.
//
// Threads: enqueue may be called from any thread; shutdown (also run by the
// destructor) lets the queued jobs finish and joins every thread.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrovan::api {

class WorkerPool : public httplib::TaskQueue {
 public:
  // Request threads run at this nice value: answering a page is worth less
  // than keeping up with the logs, so ingest processes get the CPU first.
  static constexpr int kNice = 5;

  explicit WorkerPool(size_t max_threads) : max_(max_threads) {}
  ~WorkerPool() override { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // For tests: threads started, and threads waiting for a job.
  size_t threads();
  size_t idle();

 private:
  void work();

  const size_t max_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrovan::api
