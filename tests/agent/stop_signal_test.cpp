/*
 * Checks StopSignal: a timed wait before Fire returns false, one Fire releases all four Wait
 * threads and the WaitFor thread, a second Fire changes nothing, and later waits return at once.
 */
#include "agent/stop_signal.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrovan::agent {
namespace {

TEST(StopSignal, FireWakesEveryWaiterOnce) {
  StopSignal stop;
  EXPECT_FALSE(stop.Fired());
  EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(1)));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      stop.Wait();
      woken.fetch_add(1);
    });
  }
  // Counted only if WaitFor reports the fire rather than its timeout.
  waiters.emplace_back([&] {
    if (stop.WaitFor(std::chrono::minutes(5))) woken.fetch_add(1);
  });
  stop.Fire();
  stop.Fire();  // idempotent
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 5);
  EXPECT_TRUE(stop.Fired());
  // Once fired, waits return at once.
  stop.Wait();
  EXPECT_TRUE(stop.WaitFor(std::chrono::hours(1)));
}

}  // namespace
}  // namespace kestrovan::agent
