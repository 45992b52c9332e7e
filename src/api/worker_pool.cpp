// Connection threads started on demand (see worker_pool.h).
#include "api/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

namespace kestrovan::api {

void WorkerPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(fn));
  // An idle thread counts as idle until it has woken and taken a job, so
  // compare the waiting jobs with the idle threads: two jobs arriving together
  // must not both wait for one thread.
  if (jobs_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::shutdown() {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::work() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
  std::unique_lock lock(mu_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (jobs_.empty()) return;  // stopping and nothing left
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace kestrovan::api
