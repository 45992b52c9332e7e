// The hand-over of received datagrams to the workers, at and beyond the
// queue's bound.
#include "agent/datagram_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace kestrovan::agent {
namespace {

// `n` full chunks of one-byte datagrams.
void fill(ReaderChunks& c, int n) {
  const std::string d(Chunk::kBytes / 4, 'x');
  for (int i = 0; i < n * 4 + 1; ++i) c.Add(d.data(), d.size());
  ASSERT_EQ(c.full.size(), static_cast<size_t>(n));
}

// A bound smaller than one hand-over: the reader waits for room while the
// workers take what it queued before, and everything arrives.
TEST(DatagramQueue, HandAllBeyondTheBoundReachesTheWorkers) {
  DatagramQueue q(1);
  ReaderChunks c;
  fill(c, 3);
  auto taken = std::async(std::launch::async, [&] {
    ChunkPtr chunk;
    size_t datagrams = 0;
    while (q.Take(chunk)) datagrams += chunk->size();
    return datagrams;
  });
  auto handed = std::async(std::launch::async, [&] {
    q.HandAll(c);
    q.Close();
  });
  if (handed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader waits for room the workers never make";
    std::_Exit(1);  // its thread cannot be joined
  }
  EXPECT_EQ(taken.get(), 13u);
}

// Without waiting at the bound, what does not fit stays with the reader.
TEST(DatagramQueue, TryHandWithoutWaitingKeepsWhatDoesNotFit) {
  DatagramQueue q(2 * Chunk::kBytes);
  ReaderChunks c;
  fill(c, 5);
  EXPECT_EQ(q.TryHand(c, /*partial=*/false, /*wait_at_bound=*/false), DatagramQueue::Hand::kDone);
  EXPECT_EQ(c.full.size(), 3u);
  EXPECT_FALSE(c.current->empty());
  ChunkPtr chunk;
  ASSERT_TRUE(q.Take(chunk));
  EXPECT_EQ(q.TryHand(c, false, false), DatagramQueue::Hand::kDone);
  EXPECT_EQ(c.full.size(), 2u);
}

}  // namespace
}  // namespace kestrovan::agent
