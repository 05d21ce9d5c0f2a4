#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "spool/spooled_queue.h"
#include "spool_fixture.h"

namespace qcla::spool {
namespace {

size_t Number(const LogMessage& m) { return std::stoul(m.Message.substr(5)); }

// Whatever memory holds, delivery gets every record once, in acceptance
// order, switching between memory and the spool as memory fills and
// empties; nothing is left waiting after the last commit.
TEST(SpooledQueue, DeliversEverythingInOrderThroughMemoryAndSpill) {
  struct Case {
    const char* name;
    size_t memoryBytes;
    bool spills;
  } cases[] = {
      {"memory holds everything", size_t{1} << 30, false},
      {"memory holds a few batches", 64 << 10, true},
      {"memory holds nothing", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto spool = MustOpen(SpoolOptions{dir.path(), 1 << 30, 64 << 10});
    SpooledQueue queue(*spool, c.memoryBytes);
    std::mt19937 rng(3);
    size_t appended = 0, next = 0;
    bool sawSpill = false;
    auto deliver = [&] {
      auto taken = queue.Take(500);
      ASSERT_TRUE(taken.has_value()) << taken.error().message();
      for (const LogMessage& m : taken->records) {
        ASSERT_EQ(Number(m), next);
        ASSERT_TRUE(Same(m, Msg(next)));
        ++next;
      }
      queue.Delivered(*taken);
    };
    for (int round = 0; round < 200; ++round) {
      std::vector<LogMessage> records;
      for (size_t n = 1 + rng() % 60; n > 0; --n) records.push_back(Msg(appended++));
      auto r = queue.AppendBatch(records, SlowQueryBound{"db", std::to_string(round)},
                                 /*wait=*/false);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(*r, SpooledQueue::Outcome::kAccepted);
      sawSpill = sawSpill || queue.spilled();
      if (rng() % 3 == 0) deliver();
      ASSERT_FALSE(HasFatalFailure());
    }
    while (next < appended && !HasFatalFailure()) deliver();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sawSpill, c.spills);
    EXPECT_EQ(spool->recordsWaiting(), 0u);
    EXPECT_EQ(queue.memoryBytes(), 0u);
    // Memory takes over again once delivery caught up.
    ASSERT_TRUE(queue.tryAppend(Msg(appended++)));
    EXPECT_EQ(queue.spilled(), c.memoryBytes == 1);
    deliver();
    EXPECT_EQ(next, appended);
  }
}

// After a crash, what was not delivered comes from the spool first, then
// new records from memory.
TEST(SpooledQueue, ResumesWithWhatTheLastRunLeft) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  {
    auto spool = MustOpen(o);
    SpooledQueue queue(*spool, size_t{1} << 30);
    for (size_t i = 0; i < 1000; i += 100) {
      std::vector<LogMessage> records;
      for (size_t k = i; k < i + 100; ++k) records.push_back(Msg(k));
      ASSERT_EQ(*queue.AppendBatch(records, std::nullopt, false),
                SpooledQueue::Outcome::kAccepted);
    }
    auto taken = queue.Take(300);
    ASSERT_EQ(taken->records.size(), 300u);
    queue.Delivered(*taken);
    ASSERT_TRUE(spool->Sync().ok());
    // Taken and not delivered when the process dies: sent again.
    ASSERT_EQ(queue.Take(100)->records.size(), 100u);
  }
  auto spool = MustOpen(o);
  SpooledQueue queue(*spool, size_t{1} << 30);
  ASSERT_TRUE(queue.append(Msg(1000)));
  std::vector<LogMessage> got;
  while (got.size() < 701) {
    auto taken = queue.Take(250);
    ASSERT_TRUE(taken.has_value());
    ASSERT_FALSE(taken->records.empty());
    for (auto& m : taken->records) got.push_back(std::move(m));
    queue.Delivered(*taken);
  }
  ASSERT_EQ(got.size(), 701u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(Same(got[i], Msg(300 + i))) << i;
  EXPECT_FALSE(queue.spilled());
}

// A full spool: tryAppend refuses and leaves the record with the caller; a
// waiting append goes on through Stop and gives up at Finish, counted.
TEST(SpooledQueue, FullSpoolRefusesOrWaitsUntilFinish) {
  LogCapture log;  // the full spool's WARNING
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 128 << 10, 64 << 10});
  SpooledQueue queue(*spool, size_t{1} << 30);
  size_t n = 0;
  while (queue.tryAppend(Msg(n, 1000))) ++n;
  EXPECT_GT(n, 50u);
  LogMessage refused = Msg(n, 1000);
  EXPECT_FALSE(queue.tryAppend(std::move(refused)));
  EXPECT_TRUE(Same(refused, Msg(n, 1000)));

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Finish();
  });
  EXPECT_FALSE(queue.append(Msg(n, 1000)));
  stopper.join();
  EXPECT_TRUE(queue.closing());
  EXPECT_EQ(queue.refusedAfterFinish(), 1u) << "the given-up record is counted for the stop";
}

// A stop never waits on Finish (which comes only once the sources have
// stopped): an append waiting for room in a full spool gives up on its own
// once the queue is stopping, counted like one given up at Finish.
TEST(SpooledQueue, WaitForRoomEndsSoonAfterStopWithoutFinish) {
  LogCapture log;
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 128 << 10, 64 << 10});
  SpooledQueue queue(*spool, size_t{1} << 30, std::chrono::milliseconds(20));
  size_t n = 0;
  while (queue.tryAppend(Msg(n, 1000))) ++n;
  auto waiting = std::async(std::launch::async, [&] { return queue.append(Msg(n, 1000)); });
  queue.Stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(queue.refusedAfterFinish(), 1u);
}

// A full spool is named in one WARNING, however often appends find it
// full, and in one INFO once delivery freed room and an append went in;
// filling it again within the minute says nothing more.
TEST(SpooledQueue, FullSpoolIsLoggedOnceAndRoomAgain) {
  LogCapture log;
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 128 << 10, 32 << 10});
  SpooledQueue queue(*spool, size_t{1} << 30);
  size_t n = 0;
  auto fill = [&] {
    while (queue.tryAppend(Msg(n, 1000))) ++n;
    std::vector<LogMessage> more{Msg(n, 1000)};
    EXPECT_EQ(queue.appendBatch(more, nullptr, /*wait=*/false), RecordSink::Admission::kFull);
  };
  fill();
  const std::string full = " WARNING  spooled_queue.cpp:";
  const std::string fullText = "The spool in " + dir.path() +
                               " is full (max_spool_bytes reached, or the disk is full): sources "
                               "wait and the intake refuses records until delivery frees room\n";
  const std::string roomText = "The spool in " + dir.path() +
                               " has room again: sources go on and the intake accepts records\n";
  EXPECT_EQ(log.count(full), 1u) << log.text();
  EXPECT_EQ(log.count(fullText), 1u) << log.text();
  EXPECT_EQ(log.count(roomText), 0u) << log.text();

  // Delivery takes and commits everything; the next sync deletes the
  // delivered segments, which is when room comes back.
  for (;;) {
    auto taken = queue.Take(500);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    if (taken->records.empty()) break;
    queue.Delivered(*taken);
  }
  ASSERT_TRUE(spool->Sync().ok());
  ASSERT_TRUE(queue.tryAppend(Msg(n++, 1000)));
  EXPECT_EQ(log.count(" INFO  spooled_queue.cpp:"), 1u) << log.text();
  EXPECT_EQ(log.count(roomText), 1u) << log.text();

  fill();
  EXPECT_EQ(log.count(fullText), 1u) << log.text();
}

// Delivery is woken when memory reaches half its bound and when records
// begin to stay on disk only, once each until delivery empties memory:
// a burst is sent from memory rather than left for the period.
TEST(SpooledQueue, WantsAFlushAtHalfMemoryAndAtTheSpill) {
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 1 << 30, 64 << 10});
  const size_t one = Msg(0).ByteSize();
  SpooledQueue queue(*spool, 4 * one);
  int wanted = 0;
  queue.OnFlushWanted([&] { ++wanted; });
  size_t n = 0;
  auto add = [&] { ASSERT_TRUE(queue.tryAppend(Msg(n++))); };
  add();
  EXPECT_EQ(wanted, 0);
  add();  // half of memory
  EXPECT_EQ(wanted, 1);
  add();
  add();  // memory full, still no spill
  EXPECT_EQ(wanted, 1);
  add();  // the first record on disk only
  EXPECT_EQ(wanted, 2);
  add();
  EXPECT_EQ(wanted, 2);
  for (;;) {
    auto taken = queue.Take(500);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    if (taken->records.empty()) break;
    queue.Delivered(*taken);
  }
  add();
  add();  // memory took over again and reached half once more
  EXPECT_EQ(wanted, 3);
}

}  // namespace
}  // namespace qcla::spool
