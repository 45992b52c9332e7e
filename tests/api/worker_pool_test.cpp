// The connection threads: jobs that arrive together while one thread is idle
// each get a thread of their own.
#include "api/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrovan::api {
namespace {

TEST(WorkerPool, JobsArrivingTogetherDoNotWaitForOneIdleThread) {
  WorkerPool pool(8);
  std::promise<void> first_done;
  pool.enqueue([&] { first_done.set_value(); });
  first_done.get_future().wait();
  // The one thread goes back to waiting (a wait that cannot be signalled:
  // the pool has no event for it).
  while (pool.idle() != 1) std::this_thread::yield();

  // Two jobs that can only finish together, as two keep-alive connections
  // would each hold a thread: with one thread for both they would never end.
  std::promise<void> a_started, b_started;
  auto a = a_started.get_future().share();
  auto b = b_started.get_future().share();
  std::promise<void> a_done, b_done;
  pool.enqueue([&, b] {
    a_started.set_value();
    b.wait();
    a_done.set_value();
  });
  pool.enqueue([&, a] {
    b_started.set_value();
    a.wait();
    b_done.set_value();
  });
  EXPECT_EQ(a_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(b_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(WorkerPool, ShutdownFinishesQueuedJobs) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 20; i++) pool.enqueue([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace kestrovan::api
