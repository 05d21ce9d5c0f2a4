#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/heartbeat.h"
#include "core/outbound_queue.h"
#include "support/fixtures.h"
#include "support/take_all.h"

namespace qcla {
namespace {

LogMessage Msg(std::string text) { return LogMessage{"1", "i-1", "host", std::move(text), "s"}; }
LogMessage From(SourceKind kind, std::string text = "x") {
  LogMessage m = Msg(std::move(text));
  m.Source = kind;
  return m;
}

TEST(OutboundQueue, KeepsOrderAndSwapsOut) {
  OutboundQueue q(1 << 20);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Append(Msg(std::to_string(i))));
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
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(q.TryAppend(Msg(std::to_string(i))));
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
  ASSERT_TRUE(q.Append(Msg("next")));
  blocks = q.TakeBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size(), 1u);
  EXPECT_TRUE(q.TakeBlocks().empty());
}

TEST(OutboundQueue, BoundRefusesTryAppendAndHoldsAppend) {
  size_t one = Msg("xxxxxxxxxx").ByteSize();
  OutboundQueue q(2 * one);
  ASSERT_TRUE(q.TryAppend(Msg("xxxxxxxxxx")));
  ASSERT_TRUE(q.TryAppend(Msg("xxxxxxxxxx")));
  EXPECT_FALSE(q.TryAppend(Msg("xxxxxxxxxx")));

  std::atomic<bool> done = false;
  std::thread waiter([&] {
    EXPECT_TRUE(q.Append(Msg("xxxxxxxxxx")));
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
  EXPECT_TRUE(q.TryAppend(Msg("far larger than the bound")));
  EXPECT_FALSE(q.TryAppend(Msg("x")));
}

// While stopping, an appender still waits for room (delivery goes on until
// its final flush); only Finish makes it give up, and that loss is counted.
TEST(OutboundQueue, StopKeepsAppendersWaitingUntilFinish) {
  OutboundQueue q(Msg("x").ByteSize());
  ASSERT_TRUE(q.Append(Msg("x")));
  std::atomic<int> outcome{-1};
  std::thread waiter([&] { outcome = q.Append(Msg("y")) ? 1 : 0; });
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

  std::thread late([&] { outcome = q.Append(Msg("z")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Finish();  // the final flush gave up with "y" still waiting
  late.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_FALSE(q.Append(Msg("w")));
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
    q.Append(Msg("x"));
    q.Append(Msg("x"));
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
  big.Append(Msg("x"));
  std::thread large([&] { big.Append(Msg(std::string(3 * one, 'x'))); });
  EXPECT_TRUE(big.WaitForFlush(std::stop_token(), far, true));
  (void)testing::TakeAll(big);
  big.Release(big.waitingBytes());
  large.join();

  // A flush asked for from outside ends an early wait, even with nothing
  // queued here (the records are in the spool), and is served once.
  OutboundQueue asked(4 * one);
  std::thread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asked.RequestFlush();
  });
  EXPECT_TRUE(asked.WaitForFlush(std::stop_token(), far, true));
  requester.join();
  EXPECT_FALSE(asked.WaitForFlush(std::stop_token(),
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(30),
                                  true));
}

// One notice when the queue becomes full and one when it has room again,
// at most one pair a minute; a "full" held back is given once the minute is
// over if the queue is full then.
TEST(FullnessNotice, AtMostOnePairAMinute) {
  using namespace std::chrono_literals;
  enum Event { kFull, kRoom };
  struct Step {
    std::chrono::seconds at;
    Event event;
    bool said;
  } steps[] = {
      {0s, kRoom, false},   // room before any full: nothing to say
      {1s, kFull, true},    // becomes full
      {2s, kFull, false},   // still full
      {3s, kRoom, true},    // room again
      {4s, kRoom, false},
      {10s, kFull, false},  // full again within the minute: held back
      {20s, kRoom, false},  // so its room is not said either
      {30s, kFull, false},
      {61s, kFull, true},   // the minute is over, still full: said now
      {62s, kRoom, true},
      {90s, kFull, false},
      {121s, kFull, true},
  };
  FullnessNotice notice;
  auto start = FullnessNotice::Clock::time_point(1000s);
  for (const Step& s : steps) {
    bool said = s.event == kFull ? notice.Full(start + s.at) : notice.Room();
    EXPECT_EQ(said, s.said) << "at " << s.at.count() << " s";
  }
}

// What the queue reported, from whichever thread appended.
// A loop is alive until the moment its last beat promised the next one.
TEST(Heartbeat, AliveUntilTheStepsPromiseRunsOut) {
  using namespace std::chrono_literals;
  Heartbeat beat;
  auto t = Heartbeat::Clock::time_point(1000s);
  EXPECT_TRUE(beat.Alive(t + 100000h));  // before the first beat
  beat.Beat(10s, t);
  EXPECT_TRUE(beat.Alive(t + 10s));
  EXPECT_FALSE(beat.Alive(t + 11s));
  beat.Beat(65s, t + 11s);  // a sleep until a far deadline
  EXPECT_TRUE(beat.Alive(t + 76s));
  EXPECT_FALSE(beat.Alive(t + 77s));
}

// A watcher may allow a grace past the promise; a loop that waits for room
// in the queue pauses its promise, and its next beat renews it.
TEST(Heartbeat, GraceAndPausedWaits) {
  using namespace std::chrono_literals;
  Heartbeat beat;
  auto t = Heartbeat::Clock::now();
  beat.Beat(1s, t);
  EXPECT_TRUE(beat.AliveWithin(60s, t + 61s));
  EXPECT_FALSE(beat.AliveWithin(60s, t + 62s));
  {
    Heartbeat::Paused waiting(beat, 5s);
    EXPECT_TRUE(beat.AliveWithin(60s, t + 100000h));
  }
  EXPECT_TRUE(beat.AliveWithin(0s, Heartbeat::Clock::now() + 4s));
  EXPECT_FALSE(beat.AliveWithin(0s, Heartbeat::Clock::now() + 6s));
}

struct Reports {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> got;
  void Attach(OutboundQueue& q) {
    q.OnFullness([this](bool full, std::string_view m) {
      std::lock_guard lock(mu);
      got.emplace_back(full, std::string(m));
    });
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The notices say who is held back: a followed file refused waits (it
// offers the same records again), a refused post does not; "room again"
// comes only once every source held back went in, and flapping at the
// bound within the minute is not reported again.
TEST(OutboundQueue, ReportsWhoWaitsAndRoomOnceAllGoOn) {
  const size_t bytes = Msg("x").ByteSize();
  const SourcePosition file = FilePosition{"s", "/var/log/app.log", {}, 10};
  auto fileBatch = [] { return std::vector<LogMessage>{From(SourceKind::kFile)}; };
  OutboundQueue q(3 * bytes);
  Reports r;
  r.Attach(q);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryAppend(From(SourceKind::kIntake)));
  EXPECT_TRUE(r.got.empty());
  std::vector<LogMessage> batch = fileBatch();
  EXPECT_EQ(q.AppendBatch(batch, &file, /*wait=*/false), RecordSink::Admission::kFull);
  EXPECT_FALSE(q.TryAppend(From(SourceKind::kIntake)));  // already said
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_TRUE(r.got[0].first);
  EXPECT_EQ(r.got[0].second,
            fmt::format("The queue is full ({} bytes waiting, max_queue_bytes {}): followed "
                        "files wait until delivery makes room",
                        3 * bytes, 3 * bytes));

  testing::TakeAll(q);
  q.Release(3 * bytes);
  ASSERT_TRUE(q.TryAppend(From(SourceKind::kIntake)));
  EXPECT_EQ(r.got.size(), 1u) << "the followed file has not gone on yet";
  EXPECT_EQ(q.AppendBatch(batch, &file, /*wait=*/false), RecordSink::Admission::kAccepted);
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_FALSE(r.got[1].first);
  EXPECT_EQ(r.got[1].second,
            "The queue has room again: followed files go on and the intake accepts posts");

  ASSERT_TRUE(q.TryAppend(From(SourceKind::kIntake)));
  EXPECT_FALSE(q.TryAppend(From(SourceKind::kIntake)));  // full again within the minute
  EXPECT_EQ(r.got.size(), 2u);
}

// Only posts refused: the intake refuses, nobody waits, and the next
// record in is room again.
TEST(OutboundQueue, RefusedPostsAloneAreNamedAsSuch) {
  const size_t bytes = Msg("x").ByteSize();
  OutboundQueue q(bytes);
  Reports r;
  r.Attach(q);
  ASSERT_TRUE(q.TryAppend(From(SourceKind::kIntake)));
  std::vector<LogMessage> posts{From(SourceKind::kIntake)};
  EXPECT_EQ(q.AppendBatch(posts, nullptr, /*wait=*/false), RecordSink::Admission::kFull);
  testing::TakeAll(q);
  q.Release(bytes);
  ASSERT_TRUE(q.TryAppend(From(SourceKind::kIntake)));
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[0].second,
            fmt::format("The queue is full ({} bytes waiting, max_queue_bytes {}): the intake "
                        "refuses posts until delivery makes room",
                        bytes, bytes));
  EXPECT_EQ(r.got[1].second, "The queue has room again: the intake accepts posts");
}

// An appender that waits for room is a full queue too; room comes when
// delivery releases what it took.
TEST(OutboundQueue, AWaitingAppendReportsFullThenRoom) {
  const size_t bytes = Msg("x").ByteSize();
  OutboundQueue q(bytes);
  Reports r;
  r.Attach(q);
  ASSERT_TRUE(q.Append(From(SourceKind::kSlowQuery)));
  std::thread appender([&] { EXPECT_TRUE(q.Append(From(SourceKind::kSlowQuery, "y"))); });
  ASSERT_TRUE(testing::WaitFor([&] { return r.size() == 1; }));
  testing::TakeAll(q);
  q.Release(bytes);
  appender.join();
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_TRUE(r.got[0].first);
  EXPECT_NE(r.got[0].second.find("): slow-query pollers wait until delivery makes room"),
            std::string::npos)
      << r.got[0].second;
  EXPECT_FALSE(r.got[1].first);
  EXPECT_EQ(r.got[1].second, "The queue has room again: slow-query pollers go on");
  EXPECT_EQ(q.size(), 1u);
}

// Who is held back, by kind: waiting in the call, retrying on its own
// (until it goes in, or is not heard of for kRetryGone), or refused.
TEST(WaitingSources, NamesWhoIsHeldBackUntilEveryOneGoesOn) {
  using namespace std::chrono_literals;
  auto t = WaitingSources::Clock::time_point(1000s);
  const SourcePosition a = FilePosition{"s", "/var/log/a.log", {}, 0};
  const SourcePosition b = FilePosition{"s", "/var/log/b.log", {}, 0};
  WaitingSources w;
  EXPECT_FALSE(w.AnyWaits(t));
  w.Retrying(SourceKind::kFile, WaitingSources::RetryKey(&a), t);
  w.Retrying(SourceKind::kFile, WaitingSources::RetryKey(&b), t);
  w.BeginWait(SourceKind::kReport);
  w.Refused(SourceKind::kIntake);
  EXPECT_EQ(w.FullText(t), "followed files and report directories wait and the intake refuses posts");
  w.EndWait(SourceKind::kReport);
  w.WentIn(SourceKind::kFile, &a);
  w.WentIn(SourceKind::kIntake, nullptr);  // a post
  EXPECT_TRUE(w.AnyWaits(t + 1s)) << "b still waits";
  EXPECT_EQ(w.FullText(t + 1s), "followed files wait");
  w.WentIn(SourceKind::kFile, &b);
  EXPECT_FALSE(w.AnyWaits(t + 1s));
  EXPECT_EQ(w.RoomText(), "followed files and report directories go on and the intake accepts posts");

  w.Reset();
  EXPECT_EQ(w.RoomText(), "sources go on");
  // A file refused and never offered again (it went away) holds nobody
  // back for long; one that keeps retrying does.
  w.Retrying(SourceKind::kFile, WaitingSources::RetryKey(&a), t);
  w.Retrying(SourceKind::kFile, WaitingSources::RetryKey(&b), t + 4s);
  EXPECT_TRUE(w.AnyWaits(t + 4s));
  w.Retrying(SourceKind::kFile, WaitingSources::RetryKey(&b), t + 8s);
  EXPECT_TRUE(w.AnyWaits(t + 8s));
  EXPECT_EQ(w.FullText(t + 8s), "followed files wait");
  EXPECT_FALSE(w.AnyWaits(t + 8s + WaitingSources::kRetryGone));
  // The kinds of a batch: its records', or a followed file's position.
  LogMessage polled = From(SourceKind::kSlowQuery);
  EXPECT_EQ(WaitingSources::KindOf(&polled, nullptr), SourceKind::kSlowQuery);
  EXPECT_EQ(WaitingSources::KindOf(nullptr, &a), SourceKind::kFile);
  EXPECT_EQ(WaitingSources::KindOf(nullptr, nullptr), SourceKind::kUnknown);
  EXPECT_EQ(WaitingSources::RetryKey(nullptr), "");
}

}  // namespace
}  // namespace qcla
