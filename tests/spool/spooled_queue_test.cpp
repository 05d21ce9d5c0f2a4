#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "spool/record_format.h"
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
      auto r = queue.AppendBatchOrError(records, SlowQueryBound{"db", std::to_string(round)},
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
    ASSERT_TRUE(queue.TryAppend(Msg(appended++)));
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
      ASSERT_EQ(*queue.AppendBatchOrError(records, std::nullopt, false),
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
  ASSERT_TRUE(queue.Append(Msg(1000)));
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

// Takes cut an append batch anywhere, and each one is committed on its
// own: after a crash the next start sends only what was not committed,
// whether delivery took the batch from memory or read it from disk.
TEST(SpooledQueue, CommitsInsideAnAppendBatch) {
  for (size_t memoryBytes : {size_t{1} << 30, size_t{1}}) {
    SCOPED_TRACE(memoryBytes);
    testing::TempDir dir;
    SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
    {
      auto spool = MustOpen(o);
      SpooledQueue queue(*spool, memoryBytes);
      std::vector<LogMessage> chunk;
      for (size_t i = 0; i < 1000; ++i) chunk.push_back(Msg(i));
      ASSERT_EQ(*queue.AppendBatchOrError(chunk, SlowQueryBound{"db", "b"}, false),
                SpooledQueue::Outcome::kAccepted);
      for (size_t want : {300, 200}) {
        auto taken = queue.Take(want);
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        ASSERT_EQ(taken->records.size(), want);
        queue.Delivered(*taken);
      }
      EXPECT_EQ(spool->recordsWaiting(), 500u);
      // Taken and not delivered when the process dies: sent again.
      ASSERT_EQ(queue.Take(100)->records.size(), 100u);
    }
    auto spool = MustOpen(o);
    EXPECT_EQ(spool->recordsWaiting(), 500u);
    SpooledQueue queue(*spool, memoryBytes);
    auto taken = queue.Take(1000);
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(taken->records.size(), 500u);
    EXPECT_TRUE(Same(taken->records.front(), Msg(500)));
    queue.Delivered(*taken);
    EXPECT_EQ(spool->recordsWaiting(), 0u);
    EXPECT_EQ(spool->Positions().slowQuery.at("db").bound, "b");
  }
}

// Records taken and not yet delivered (requests on their way, batches kept
// for a retry) are memory too: they count against the bound, so what
// arrives meanwhile goes to disk only rather than past it.
TEST(SpooledQueue, TakenRecordsCountAgainstTheMemoryBound) {
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 1 << 30, 64 << 10});
  const size_t one = Msg(0).ByteSize();
  SpooledQueue queue(*spool, 4 * one);
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(queue.TryAppend(Msg(i)));
  auto taken = queue.Take(4);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(queue.memoryBytes(), 0u);
  EXPECT_EQ(queue.heldBytes(), 4 * one);
  ASSERT_TRUE(queue.TryAppend(Msg(4)));
  EXPECT_TRUE(queue.spilled()) << "memory plus the records taken would pass the bound";
  queue.Delivered(*taken);
  EXPECT_EQ(queue.heldBytes(), 0u);
  auto rest = queue.Take(500);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->records.size(), 1u);
  EXPECT_TRUE(Same(rest->records[0], Msg(4)));
}

// A full spool: TryAppend refuses and leaves the record with the caller; a
// waiting append goes on through Stop and gives up at Finish, counted.
TEST(SpooledQueue, FullSpoolRefusesOrWaitsUntilFinish) {
  LogCapture log;  // the full spool's WARNING
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 128 << 10, 64 << 10});
  SpooledQueue queue(*spool, size_t{1} << 30);
  size_t n = 0;
  while (queue.TryAppend(Msg(n, 1000))) ++n;
  EXPECT_GT(n, 50u);
  LogMessage refused = Msg(n, 1000);
  EXPECT_FALSE(queue.TryAppend(std::move(refused)));
  EXPECT_TRUE(Same(refused, Msg(n, 1000)));

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Finish();
  });
  EXPECT_FALSE(queue.Append(Msg(n, 1000)));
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
  while (queue.TryAppend(Msg(n, 1000))) ++n;
  auto waiting = std::async(std::launch::async, [&] { return queue.Append(Msg(n, 1000)); });
  queue.Stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(queue.refusedAfterFinish(), 1u);
}

LogMessage From(SourceKind kind, size_t i) {
  LogMessage m = Msg(i, 1000);
  m.Source = kind;
  return m;
}

// A full spool is named in one WARNING, however often appends find it
// full, saying who is held back then; and in one INFO once delivery freed
// room and every source held back went in (a post that fits is not
// enough while a followed file still waits); filling it again within the
// minute says nothing more.
TEST(SpooledQueue, FullSpoolIsLoggedOnceAndRoomAgain) {
  LogCapture log;
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 128 << 10, 32 << 10});
  SpooledQueue queue(*spool, size_t{1} << 30);
  size_t n = 0;
  auto fill = [&] {
    while (queue.TryAppend(From(SourceKind::kIntake, n))) ++n;
    std::vector<LogMessage> more{From(SourceKind::kIntake, n)};
    EXPECT_EQ(queue.AppendBatch(more, nullptr, /*wait=*/false), RecordSink::Admission::kFull);
  };
  fill();
  const SourcePosition file = FilePosition{"s", "/var/log/app.log", {}, 10};
  std::vector<LogMessage> lines{From(SourceKind::kFile, n)};
  EXPECT_EQ(queue.AppendBatch(lines, &file, /*wait=*/false), RecordSink::Admission::kFull);
  const std::string full = " WARNING  spooled_queue.cpp:";
  const std::string fullText = "The spool in " + dir.path() +
                               " is full (max_spool_bytes reached, or the disk is full): the "
                               "intake refuses posts until delivery frees room\n";
  const std::string roomText = "The spool in " + dir.path() +
                               " has room again: followed files go on and the intake accepts "
                               "posts\n";
  EXPECT_EQ(log.count(full), 1u) << log.text();
  EXPECT_EQ(log.count(fullText), 1u) << log.text();
  EXPECT_EQ(log.count(" has room again"), 0u) << log.text();

  // Delivery takes and commits everything; the next sync deletes the
  // delivered segments, which is when room comes back.
  for (;;) {
    auto taken = queue.Take(500);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    if (taken->records.empty()) break;
    queue.Delivered(*taken);
  }
  ASSERT_TRUE(spool->Sync().ok());
  ASSERT_TRUE(queue.TryAppend(From(SourceKind::kIntake, n++)));
  EXPECT_EQ(log.count(" has room again"), 0u) << "the followed file still waits\n" << log.text();
  EXPECT_EQ(queue.AppendBatch(lines, &file, /*wait=*/false), RecordSink::Admission::kAccepted);
  EXPECT_EQ(log.count(" INFO  spooled_queue.cpp:"), 1u) << log.text();
  EXPECT_EQ(log.count(roomText), 1u) << log.text();

  fill();
  EXPECT_EQ(log.count(full), 1u) << log.text();
}

// Without a spool yet, the memory bound's notices say the same: who waits,
// and room only once the followed file held back went in.
TEST(SpooledQueue, WithoutASpoolTheFullNoticesSayWhoWaits) {
  LogCapture log;
  testing::TempDir dir;
  const size_t one = From(SourceKind::kIntake, 0).ByteSize();
  SpooledQueue queue(dir.path(), 2 * one);
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(queue.TryAppend(From(SourceKind::kIntake, i)));
  const SourcePosition file = FilePosition{"s", "/var/log/app.log", {}, 10};
  std::vector<LogMessage> lines{From(SourceKind::kFile, 2), From(SourceKind::kFile, 3)};
  EXPECT_EQ(queue.AppendBatch(lines, &file, /*wait=*/false), RecordSink::Admission::kFull);
  EXPECT_EQ(log.count(fmt::format("The queue is full ({} bytes waiting, max_queue_bytes {}): "
                                  "followed files wait until delivery makes room\n",
                                  2 * one, 2 * one)),
            1u)
      << log.text();
  auto taken = queue.Take(500);
  ASSERT_TRUE(taken.has_value());
  queue.Delivered(*taken);
  ASSERT_TRUE(queue.TryAppend(From(SourceKind::kIntake, 4)));
  EXPECT_EQ(log.count("has room again"), 0u) << log.text();
  taken = queue.Take(500);
  ASSERT_TRUE(taken.has_value());
  queue.Delivered(*taken);
  EXPECT_EQ(queue.AppendBatch(lines, &file, /*wait=*/false), RecordSink::Admission::kAccepted);
  EXPECT_EQ(log.count(" The queue has room again: followed files go on\n"), 1u) << log.text();
}

// A spool that fails (here: the name of the next segment is taken) refuses
// the records. Every failure is counted, whichever kind of append met it,
// and only the first of a run is logged; a write that works ends the run,
// so the next failure is logged again.
TEST(SpooledQueue, SpoolErrorsAreCountedAndLoggedOncePerRun) {
  LogCapture log;
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 1 << 30, kBlockSize});
  SpooledQueue queue(*spool, size_t{1} << 30);
  // Each record is larger than a segment: every append starts the next one.
  const size_t big = kBlockSize + 1000;
  size_t n = 0;
  ASSERT_TRUE(queue.TryAppend(Msg(n++, big)));
  auto takeNextSegmentName = [&] {
    uint64_t last = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() != ".seg") continue;
      last = std::max<uint64_t>(last, std::stoull(e.path().stem()));
    }
    std::string next = dir / fmt::format("{:020}.seg", last + 1);
    testing::WriteFile(next, "");
    return next;
  };
  const std::string failed = "Writing to the spool in " + dir.path() + " failed: create ";

  std::string taken = takeNextSegmentName();
  struct Kind {
    const char* name;
    std::function<bool()> append;
  };
  const Kind kinds[] = {
      {"TryAppend", [&] { return queue.TryAppend(Msg(n++, big)); }},
      {"Append", [&] { return queue.Append(Msg(n++, big)); }},
      {"AppendBatch",
       [&] {
         std::vector<LogMessage> batch{Msg(n++, big)};
         return queue.AppendBatch(batch, nullptr, /*wait=*/true) == RecordSink::Admission::kAccepted;
       }},
  };
  uint64_t errors = 0;
  for (const Kind& k : kinds) {
    EXPECT_FALSE(k.append()) << k.name;
    EXPECT_EQ(queue.writeErrors(), ++errors) << k.name;
    EXPECT_EQ(log.count(failed + taken), 1u) << k.name << "\n" << log.text();
  }
  EXPECT_EQ(queue.recordsWaiting(), 1u);

  std::filesystem::remove(taken);
  ASSERT_TRUE(queue.TryAppend(Msg(n++, big)));
  taken = takeNextSegmentName();
  for (const Kind& k : kinds) EXPECT_FALSE(k.append()) << k.name;
  EXPECT_EQ(queue.writeErrors(), errors + 3);
  EXPECT_EQ(log.count(failed), 2u) << log.text();
  EXPECT_EQ(log.count(failed + taken), 1u) << log.text();
  EXPECT_EQ(queue.recordsWaiting(), 2u);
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
  auto add = [&] { ASSERT_TRUE(queue.TryAppend(Msg(n++))); };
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

// A queue without a spool keeps the records and the sources' positions in
// memory, and a copy of each take delivery holds. Taking up the spool moves
// all of it there in one write, after whatever an earlier run left (then
// only once delivery's takes are answered: those cannot be committed after
// the earlier records), and later appends follow. Delivery gets every
// record once, in order, across the switch; after a crash the next start
// has the positions kept before the switch and only what was not delivered.
TEST(SpooledQueue, TakesUpASpoolWhileRunningWithoutLosingOrRepeating) {
  using Status = SpooledQueue::TakeUpStatus;
  struct Case {
    const char* name;
    size_t leftBefore;  // records an earlier run left in the spool
    size_t moved;       // by the take-up
  } cases[] = {{"an empty spool", 0, 150}, {"a spool an earlier run left records in", 50, 50}};
  const FileIdentity file{1, 2, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
    if (c.leftBefore > 0) {
      auto earlier = MustOpen(o);
      AppendRange(*earlier, 10000, 10000 + c.leftBefore);
      ASSERT_TRUE(earlier->Close().ok());
    }
    SpooledQueue queue(dir.path(), size_t{1} << 30);
    EXPECT_FALSE(queue.keepsWhatIsLeft());
    auto add = [&](size_t from, size_t to, std::optional<SourcePosition> at) {
      std::vector<LogMessage> records;
      for (size_t i = from; i < to; ++i) records.push_back(Msg(i));
      auto r = queue.AppendBatchOrError(records, at, /*wait=*/false);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(*r, SpooledQueue::Outcome::kAccepted);
    };
    for (size_t i = 0; i < 300; i += 100) add(i, i + 100, FilePosition{"s", "/f", file, i + 100});
    add(0, 0, SlowQueryBound{"db", "b1"});
    EXPECT_EQ(queue.recordsWaiting(), 300u);
    auto before = queue.Take(150);    // delivered before the switch
    auto onItsWay = queue.Take(100);  // answered after it
    ASSERT_TRUE(before && onItsWay);
    queue.Delivered(*before);

    std::vector<LogMessage> got;
    std::optional<SpooledQueue::Taken> last;  // taken, not delivered at the crash
    {
      auto spool = MustOpen(o);
      auto up = queue.TakeUp(*spool);
      ASSERT_TRUE(up.has_value()) << up.error().message();
      if (c.leftBefore > 0) {
        ASSERT_EQ(up->status, Status::kLater);
        EXPECT_TRUE(queue.Take(500)->records.empty()) << "no take starts while it waits";
        queue.Delivered(*onItsWay);
        up = queue.TakeUp(*spool);
        ASSERT_TRUE(up.has_value());
      }
      ASSERT_EQ(up->status, Status::kTakenUp);
      EXPECT_EQ(up->moved, c.moved);
      EXPECT_TRUE(queue.keepsWhatIsLeft());
      add(300, 400, FilePosition{"s", "/f", file, 400});
      if (c.leftBefore == 0) {
        EXPECT_EQ(queue.recordsWaiting(), 250u);
        queue.Delivered(*onItsWay);
        EXPECT_EQ(spool->recordsWaiting(), 150u) << "the take moved to the spool is committed";
      }
      EXPECT_EQ(queue.recordsWaiting(), c.leftBefore + 150);
      for (;;) {
        auto taken = queue.Take(60);
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        if (taken->records.empty()) break;
        if (last) queue.Delivered(*last);
        for (const LogMessage& m : taken->records) got.push_back(m);
        last = std::move(*taken);
      }
      // The process dies here: the spool is not closed.
    }
    std::vector<size_t> want;
    for (size_t i = 0; i < c.leftBefore; ++i) want.push_back(10000 + i);
    for (size_t i = 250; i < 400; ++i) want.push_back(i);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(Same(got[i], Msg(want[i]))) << i;

    auto spool = MustOpen(o);
    PositionTable saved = spool->Positions();
    EXPECT_EQ(saved.files.at({"s", "/f"}).offset, 400u);
    EXPECT_EQ(saved.slowQuery.at("db").bound, "b1");
    std::vector<LogMessage> again = ReadAll(*spool);
    ASSERT_EQ(again.size(), last->records.size()) << "only the take not delivered comes again";
    for (size_t i = 0; i < again.size(); ++i) EXPECT_TRUE(Same(again[i], last->records[i]));
  }
}

// A take on its way when the spool is taken up, and never answered: after
// a crash it comes again from the spool, with what memory held.
TEST(SpooledQueue, ATakeOnItsWayAtTheTakeUpSurvivesACrash) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  SpooledQueue queue(dir.path(), size_t{1} << 30);
  std::vector<LogMessage> records;
  for (size_t i = 0; i < 100; ++i) records.push_back(Msg(i));
  ASSERT_EQ(*queue.AppendBatchOrError(records, std::nullopt, false),
            SpooledQueue::Outcome::kAccepted);
  ASSERT_EQ(queue.Take(40)->records.size(), 40u);
  {
    auto spool = MustOpen(o);
    auto up = queue.TakeUp(*spool);
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->status, SpooledQueue::TakeUpStatus::kTakenUp);
    EXPECT_EQ(up->moved, 100u);
  }
  auto spool = MustOpen(o);
  ExpectMessages(ReadAll(*spool), 0, 100);
}

// Without a spool, the memory bound is the only one: a full queue refuses
// at once (the record stays with the caller) until delivery frees room. A
// spool that has no room for what memory holds, or a queue that stops,
// is not taken up: the queue goes on in memory, losing nothing.
TEST(SpooledQueue, WithoutASpoolMemoryIsTheBoundAndASpoolWithoutRoomIsNotTakenUp) {
  LogCapture log;  // the full queue's WARNING
  testing::TempDir dir;
  const size_t one = Msg(0).ByteSize();
  SpooledQueue queue(dir.path(), 3 * one);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(queue.TryAppend(Msg(i)));
  LogMessage refused = Msg(3);
  EXPECT_FALSE(queue.TryAppend(std::move(refused)));
  EXPECT_TRUE(Same(refused, Msg(3)));
  std::vector<LogMessage> more{Msg(3)};
  EXPECT_EQ(*queue.AppendBatchOrError(more, std::nullopt, /*wait=*/false),
            SpooledQueue::Outcome::kFull);
  ASSERT_EQ(more.size(), 1u);
  auto taken = queue.Take(2);
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(queue.TryAppend(std::move(refused))) << "taken records still count";
  queue.Delivered(*taken);
  ASSERT_TRUE(queue.TryAppend(std::move(refused)));
  EXPECT_EQ(queue.recordsWaiting(), 2u);

  // A spool that an earlier run left nearly full.
  SpoolOptions o{dir / "full", 16 << 10, 64 << 10};
  {
    auto earlier = MustOpen(o);
    SpoolBatch batch;
    for (size_t i = 0; i < 60; ++i) {
      batch.Clear();
      batch.Add(Msg(1000 + i, 200));
      if (earlier->Append(batch)->status != AppendStatus::kAppended) break;
    }
  }
  auto full = MustOpen(o);
  auto up = queue.TakeUp(*full);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(up->status, SpooledQueue::TakeUpStatus::kRefused);
  EXPECT_FALSE(queue.keepsWhatIsLeft());
  queue.Stop();
  auto empty = MustOpen(SpoolOptions{dir / "empty", 1 << 30, 64 << 10});
  EXPECT_EQ(queue.TakeUp(*empty)->status, SpooledQueue::TakeUpStatus::kRefused)
      << "a stopping queue takes up no spool";
  auto rest = queue.Take(500);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->records.size(), 2u);
  EXPECT_TRUE(Same(rest->records[0], Msg(2)));
  EXPECT_TRUE(Same(rest->records[1], Msg(3)));
  queue.Delivered(*rest);
  EXPECT_EQ(queue.memoryOnlyWaiting(), 0u);
}

}  // namespace
}  // namespace qcla::spool
