#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/outbound_queue.h"
#include "support/take_all.h"

namespace qcla {
namespace {

LogMessage Msg(std::string text) { return LogMessage{"1", "i-1", "host", std::move(text), "s"}; }

TEST(OutboundQueue, KeepsOrderAndSwapsOut) {
  OutboundQueue q(1 << 20);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.append(Msg(std::to_string(i))));
  auto taken = testing::TakeAll(q);
  ASSERT_EQ(taken.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[i].Message, std::to_string(i));
  EXPECT_EQ(q.size(), 0u);
  // Taken records still count until released.
  EXPECT_EQ(q.waitingBytes(), 3 * Msg("0").ByteSize());
  q.Release(q.waitingBytes());
  EXPECT_EQ(q.waitingBytes(), 0u);
}

// Blocks are whole delivery batches, in order, and a take starts the next
// fill in a fresh block.
TEST(OutboundQueue, TakeBlocksCutsTheQueueIntoBatches) {
  constexpr size_t kBlock = OutboundQueue::kBlockRecords;
  OutboundQueue q(1 << 30);
  const size_t n = 2 * kBlock + 7;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(q.tryAppend(Msg(std::to_string(i))));
  auto blocks = q.TakeBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].size(), kBlock);
  EXPECT_EQ(blocks[1].size(), kBlock);
  EXPECT_EQ(blocks[2].size(), 7u);
  size_t i = 0;
  for (const auto& b : blocks) {
    for (const auto& m : b) EXPECT_EQ(m.Message, std::to_string(i++));
  }
  EXPECT_EQ(q.size(), 0u);
  ASSERT_TRUE(q.append(Msg("next")));
  blocks = q.TakeBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size(), 1u);
  EXPECT_TRUE(q.TakeBlocks().empty());
}

TEST(OutboundQueue, BoundRefusesTryAppendAndHoldsAppend) {
  size_t one = Msg("xxxxxxxxxx").ByteSize();
  OutboundQueue q(2 * one);
  ASSERT_TRUE(q.tryAppend(Msg("xxxxxxxxxx")));
  ASSERT_TRUE(q.tryAppend(Msg("xxxxxxxxxx")));
  EXPECT_FALSE(q.tryAppend(Msg("xxxxxxxxxx")));

  std::atomic<bool> done = false;
  std::thread waiter([&] {
    EXPECT_TRUE(q.append(Msg("xxxxxxxxxx")));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);  // still waiting for room
  auto taken = testing::TakeAll(q);
  EXPECT_FALSE(done);  // taking does not free room; delivering does
  q.Release(one);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(q.size(), 1u);
}

TEST(OutboundQueue, OversizedRecordEntersAnEmptyQueue) {
  OutboundQueue q(4);
  EXPECT_TRUE(q.tryAppend(Msg("far larger than the bound")));
  EXPECT_FALSE(q.tryAppend(Msg("x")));
}

// While stopping, an appender still waits for room (delivery goes on until
// its final flush); only Finish makes it give up, and that loss is counted.
TEST(OutboundQueue, StopKeepsAppendersWaitingUntilFinish) {
  OutboundQueue q(Msg("x").ByteSize());
  ASSERT_TRUE(q.append(Msg("x")));
  std::atomic<int> outcome{-1};
  std::thread waiter([&] { outcome = q.append(Msg("y")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(q.Stop());
  EXPECT_FALSE(q.Stop());
  EXPECT_TRUE(q.closing());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(outcome, -1) << "a stop alone must not drop what a source read";
  (void)testing::TakeAll(q);
  q.Release(q.waitingBytes());  // the final flush made room
  waiter.join();
  EXPECT_EQ(outcome, 1);

  std::thread late([&] { outcome = q.append(Msg("z")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Finish();  // the final flush gave up with "y" still waiting
  late.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_FALSE(q.append(Msg("w")));
  EXPECT_EQ(q.refusedAfterFinish(), 2u);
  EXPECT_EQ(q.size(), 1u);
}

TEST(OutboundQueue, WaitForFlushWakesAtHalfTheBound) {
  size_t one = Msg("x").ByteSize();
  OutboundQueue q(4 * one);
  std::stop_source stop;
  auto far = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::thread filler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.append(Msg("x"));
    q.append(Msg("x"));
  });
  EXPECT_TRUE(q.WaitForFlush(stop.get_token(), far, true));
  filler.join();
  // Without early wake-up only the deadline or the stop ends the wait.
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  EXPECT_FALSE(q.WaitForFlush(stop.get_token(), soon, false));
  stop.request_stop();
  EXPECT_FALSE(q.WaitForFlush(stop.get_token(), far, false));

  // An appender waiting for room wakes the flush below the half bound.
  OutboundQueue big(4 * one);
  big.append(Msg("x"));
  std::thread large([&] { big.append(Msg(std::string(3 * one, 'x'))); });
  EXPECT_TRUE(big.WaitForFlush(std::stop_token(), far, true));
  (void)testing::TakeAll(big);
  big.Release(big.waitingBytes());
  large.join();
}

}  // namespace
}  // namespace qcla
