// The spool under faults: a full disk, stray or damaged segment files,
// segments gone or cut short between runs, and the positions of files that
// are gone for good.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "spool/checkpoint.h"
#include "sys/file_identity.h"
#include "spool_fixture.h"
#include "support/small_disk.h"

namespace qcla::spool {
namespace {

namespace fs = std::filesystem;

// The sum of the record counts in the log's "N records ... are lost" parts.
uint64_t LostInLog(const std::string& log, const std::string& pattern) {
  uint64_t lost = 0;
  std::regex re(pattern);
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
    lost += std::stoull((*it)[1].str());
  }
  return lost;
}

// Names that are no segment number in range are reported once each and
// left alone; a name near 2^64 does not wrap the numbering (the spool would
// be read again from its start for ever).
TEST(SpoolFaults, StraySegmentNamesAreReportedAndIgnored) {
  LogCapture log;
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  {
    auto spool = MustOpen(o);
    AppendRange(*spool, 0, 1000);
    ExpectMessages(ReadAll(*spool, true), 0, 1000);
    ASSERT_TRUE(spool->Close().ok());
  }
  const std::string stray[] = {"18446744073709551615.seg", "99999999999999999999.seg",
                               "4611686018427387904.seg0", "0000000000000000000x.seg",
                               "12.seg"};
  for (const std::string& name : stray) testing::WriteFile(dir / name, "");
  auto spool = MustOpen(o);
  for (const std::string& name : stray) {
    if (!name.ends_with(".seg")) continue;
    EXPECT_EQ(log.count(dir / name + " is not a segment"), 1u) << name;
  }
  AppendRange(*spool, 1000, 1100);
  ExpectMessages(ReadAll(*spool, true), 1000, 1100);
  EXPECT_EQ(spool->recordsWaiting(), 0u);
  ASSERT_TRUE(spool->Close().ok());
  for (const std::string& name : stray) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// A segment that cannot be read (here a directory in its place: opening
// works, reading fails) costs its own records, said in one ERROR line, and
// delivery goes on with the next one; a start afterwards finds it done.
TEST(SpoolFaults, UnreadableSegmentIsSkippedWithOneError) {
  LogCapture log;
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  auto spool = MustOpen(o);
  AppendRange(*spool, 0, 3000, 120, 100);
  auto files = SegmentFiles(dir.path());
  ASSERT_GE(files.size(), 4u);
  ASSERT_EQ(::unlink(files[1].c_str()), 0);
  ASSERT_EQ(::mkdir(files[1].c_str(), 0700), 0);

  std::vector<LogMessage> got = ReadAll(*spool, /*commit=*/true);
  std::string text = log.text();
  EXPECT_EQ(log.count("spool: segment " + files[1] + " cannot be read"), 1u) << text;
  uint64_t lost = LostInLog(text, "its (\\d+) records are lost");
  EXPECT_GT(lost, 0u);
  ASSERT_EQ(got.size() + lost, 3000u);
  // The records of the other segments, in order: one gap, where it was.
  size_t gap = 0;
  for (size_t i = 0, want = 0; i < got.size(); ++i, ++want) {
    if (!Same(got[i], Msg(want))) {
      ASSERT_EQ(gap++, 0u) << "message " << i;
      want += lost;
      ASSERT_TRUE(Same(got[i], Msg(want))) << "message " << i;
    }
  }
  EXPECT_EQ(spool->recordsWaiting(), 0u);
  ASSERT_TRUE(spool->Close().ok());
  spool.reset();
  spool = MustOpen(o);
  EXPECT_EQ(spool->recordsWaiting(), 0u);
  EXPECT_TRUE(ReadAll(*spool).empty());
  EXPECT_EQ(log.count("cannot be read"), 1u);
}

// Segments gone or cut short between runs: one ERROR each with the records
// lost, and the start counts only the records still there.
TEST(SpoolFaults, MissingAndShortSegmentsAreReportedAtStart) {
  LogCapture log;
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  {
    auto spool = MustOpen(o);
    AppendRange(*spool, 0, 3000, 120, 100);
    auto first = spool->Read(200);
    ASSERT_TRUE(first.has_value());
    spool->Commit(first->end, first->messages.size());
    ASSERT_TRUE(spool->Close().ok());
  }
  auto files = SegmentFiles(dir.path());
  ASSERT_GE(files.size(), 5u);
  ASSERT_EQ(::unlink(files[1].c_str()), 0);                                  // missing
  ASSERT_EQ(::truncate(files[2].c_str(), 0), 0);                             // emptied
  ASSERT_EQ(::truncate(files[3].c_str(), fs::file_size(files[3]) / 2), 0);  // cut short

  auto spool = MustOpen(o);
  std::string text = log.text();
  EXPECT_EQ(log.count("spool: segment " + files[1] + " is missing: "), 1u) << text;
  EXPECT_EQ(log.count("spool: segment " + files[2] + " holds 0 of the "), 1u) << text;
  EXPECT_EQ(log.count("spool: segment " + files[3] + " holds "), 1u) << text;
  uint64_t lost = LostInLog(text, "(\\d+) records not yet delivered are lost");
  uint64_t waiting = spool->recordsWaiting();
  EXPECT_EQ(waiting + lost, 2800u);
  std::vector<LogMessage> got = ReadAll(*spool, true);
  EXPECT_EQ(got.size(), waiting);
  EXPECT_EQ(spool->recordsWaiting(), 0u);
}

// Delivered bytes go at the next Sync: the segment being written takes no
// more appends once it is wholly delivered, or once it is old, so that it
// can be deleted; numbers are not used twice.
TEST(SpoolFaults, DeliveredAndOldSegmentsAreClosedAndDeleted) {
  testing::TempDir dir;
  std::chrono::steady_clock::time_point now{};
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  o.now = [&] { return now; };
  auto spool = MustOpen(o);
  AppendRange(*spool, 0, 100);
  ExpectMessages(ReadAll(*spool, true), 0, 100);
  ASSERT_TRUE(spool->Sync().ok());
  EXPECT_TRUE(SegmentFiles(dir.path()).empty());
  EXPECT_EQ(spool->spoolBytes(), 0u);

  // Not delivered, but a minute old: the next append starts a new one.
  AppendRange(*spool, 100, 200);
  ASSERT_TRUE(spool->Sync().ok());
  now += o.segmentAge;
  ASSERT_TRUE(spool->Sync().ok());
  AppendRange(*spool, 200, 300);
  ASSERT_EQ(SegmentFiles(dir.path()).size(), 2u);
  ExpectMessages(ReadAll(*spool, true), 100, 300);
  ASSERT_TRUE(spool->Sync().ok());
  EXPECT_TRUE(SegmentFiles(dir.path()).empty());
  AppendRange(*spool, 300, 400);
  ASSERT_TRUE(spool->Close().ok());
  spool.reset();
  spool = MustOpen(o);
  EXPECT_EQ(spool->recordsWaiting(), 100u);
  ExpectMessages(ReadAll(*spool, true), 300, 400);
}

// On a disk the spool fills itself (a bound far above the disk's size):
// appends are refused writing nothing, delivery's answers free the disk,
// segment being written included, and appends go on; the WARNING comes
// once, with one INFO when room is back, however often the disk fills
// within the minute.
TEST(SpoolFaults, FullDiskFreesDeliveredSegmentsAndAppendsGoOn) {
  testing::SmallDisk disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  LogCapture log;
  SpoolOptions o{disk / "spool", 1 << 30, 64 << 10};
  auto spool = MustOpen(o);
  size_t next = 0;
  for (int round = 0; round < 3; ++round) {
    size_t first = next;
    SpoolBatch batch;
    for (int refused = 0; refused < 5;) {
      batch.Clear();
      for (size_t i = next; i < next + 10; ++i) batch.Add(Msg(i, 1000));
      auto r = spool->Append(batch);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (r->status == AppendStatus::kFull) {
        ++refused;
        std::ignore = spool->Sync();
        continue;
      }
      next += 10;
    }
    ASSERT_GT(next - first, 500u);
    ExpectMessages(ReadAll(*spool, true), first, next, 1000);
    ASSERT_TRUE(spool->Sync().ok());
    EXPECT_EQ(spool->spoolBytes(), 0u);
  }
  AppendRange(*spool, next, next + 10, 1000, 10);
  EXPECT_EQ(log.count("is full; records wait until delivery frees room"), 1u) << log.text();
  EXPECT_EQ(log.count("has room again"), 1u) << log.text();
  ASSERT_TRUE(spool->Close().ok());
}

// A disk that is full at start does not cost the spool: it is taken up,
// appends wait for room, and go in once there is some.
TEST(SpoolFaults, FullDiskAtStartKeepsTheSpool) {
  testing::SmallDisk disk(256 << 10);
  if (!disk.ok()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::string filler = disk / "filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  SpoolOptions o{disk / "spool", 1 << 30, 64 << 10};
  auto spool = MustOpen(o);
  ASSERT_TRUE(spool);
  SpoolBatch batch;
  batch.Add(Msg(0));
  EXPECT_EQ(spool->Append(batch)->status, AppendStatus::kFull);
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  AppendRange(*spool, 0, 100);
  ASSERT_TRUE(spool->Close().ok());
  spool.reset();
  spool = MustOpen(o);
  ExpectMessages(ReadAll(*spool, true), 0, 100);
}

// Saved positions of files gone from their path and found under no other
// name in their directory are dropped once they have been gone for the
// grace: 2,000 short-lived files leave a small checkpoint.
TEST(SpoolFaults, PositionsOfFilesGoneForGoodAreDroppedAfterTheGrace) {
  testing::TempDir dir;
  testing::TempDir logs;
  std::chrono::steady_clock::time_point now{};
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  o.now = [&] { return now; };
  auto spool = MustOpen(o);
  constexpr size_t kFiles = 2002;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string path = logs / ("app-" + std::to_string(i) + ".log");
    testing::WriteFile(path, "line\n");
    int fd = ::open(path.c_str(), O_RDONLY);
    auto id = sys::IdentifyFile(fd, path);
    ::close(fd);
    ASSERT_TRUE(id.has_value());
    SpoolBatch batch;
    batch.Add(Msg(i));
    batch.SetPosition(FilePosition{"stream", path, *id, 5});
    ASSERT_EQ(spool->Append(batch)->status, AppendStatus::kAppended);
  }
  // All gone but one that stays and one renamed in its directory.
  for (size_t i = 0; i < kFiles - 2; ++i) {
    ASSERT_EQ(::unlink((logs / ("app-" + std::to_string(i) + ".log")).c_str()), 0);
  }
  std::string renamed = logs / ("app-" + std::to_string(kFiles - 1) + ".log");
  ASSERT_EQ(::rename(renamed.c_str(), (renamed + ".1").c_str()), 0);

  // Synced once a second: kept for the grace, gone at most a fifth of a
  // grace later.
  const auto start = now;
  for (; now - start < o.forgetAfter; now += std::chrono::seconds(1)) {
    ASSERT_TRUE(spool->Sync().ok());
    ASSERT_EQ(spool->Positions().files.size(), kFiles);
  }
  for (; now - start <= o.forgetAfter * 6 / 5; now += std::chrono::seconds(1)) {
    ASSERT_TRUE(spool->Sync().ok());
  }
  auto left = spool->Positions().files;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains({"stream", logs / ("app-" + std::to_string(kFiles - 2) + ".log")}));
  EXPECT_TRUE(left.contains({"stream", renamed}));
  EXPECT_LT(fs::file_size(dir / Checkpoint::kFileName), 1024u);
}

}  // namespace
}  // namespace qcla::spool
