#include "sources/tail/follower.h"

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include "follower_rig.h"

namespace qcla::tail::testing {
namespace {

using Records = std::vector<std::string>;
constexpr const char* kPath = FollowerRig::kPath;

class FollowerTest : public ::testing::Test, public FollowerRig {};

TEST_F(FollowerTest, StartsAtTheEndAndDeliversAppendedLines) {
  fs.Append(kPath, "old 1\nold 2\n");
  Start();
  EXPECT_TRUE(host.watching);
  Write("a\nb\n");
  EXPECT_EQ(Take(), (Records{"a", "b"}));
  // A dropped write notification is made up for by the poll.
  fs.Append(kPath, "c\n");
  Sleep(9s);
  EXPECT_EQ(Take(), Records{});
  Sleep(1s);
  EXPECT_EQ(Take(), Records{"c"});
}

TEST_F(FollowerTest, StartOffsetsFollowTheSeekRules) {
  struct Case {
    FollowerConfig config;
    Records want;
  } cases[] = {
      {{0, 0, true}, {"one", "two"}},
      {{4, 0, true}, {"two"}},
      {{-4, 2, true}, {"two"}},
      {{0, 2, true}, {}},
  };
  for (const Case& c : cases) {
    FollowerRig rig;
    rig.fs.Append(kPath, "one\ntwo\n");
    rig.Start("", c.config);
    EXPECT_EQ(rig.Take(), c.want) << c.config.Offset << "/" << c.config.Whence;
  }
  FollowerRig bad;
  bad.fs.Append(kPath, "x\n");
  bad.Start("", {-100, 0, true});
  EXPECT_TRUE(bad.follower->ended());
  EXPECT_EQ(bad.follower->Err().message(), std::string("seek ") + kPath + ": Invalid argument");
}

TEST_F(FollowerTest, NewOnAMissingPathFailsWithTheOpenError) {
  auto f = Open();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), std::string("open ") + kPath + ": No such file or directory");
  EXPECT_EQ(host.watches, 0);
}

TEST_F(FollowerTest, APartialLineIsCompletedOrDeliveredAfterAQuietPollPeriod) {
  fs.Append(kPath, "");
  Start();
  Write("hel");
  Sleep(5s);
  Write("lo\n");
  EXPECT_EQ(Take(), Records{"hello"});  // one line written in two writes
  Write("unfinished");
  Sleep(9s);
  EXPECT_EQ(Take(), Records{});
  Sleep(1s);
  EXPECT_EQ(Take(), Records{"unfinished"});
  Write(" rest\n");
  EXPECT_EQ(Take(), Records{"rest"});
}

TEST_F(FollowerTest, AGroupIsDeliveredOnTheNextStartOrAfterQuietTime) {
  fs.Append(kPath, "");
  Start("^\\d{4}-");
  Write("2026-01-01 error\n  at foo\n");
  Write("  at bar\n");
  EXPECT_EQ(Take(), Records{});
  Write("2026-01-02 next\n");
  EXPECT_EQ(Take(), Records{"2026-01-01 error\nat foo\nat bar"});
  Sleep(1999ms);
  EXPECT_EQ(Take(), Records{});
  Sleep(1ms);
  EXPECT_EQ(Take(), Records{"2026-01-02 next"});
}

TEST_F(FollowerTest, TruncationRestartsAtTheFirstByte) {
  fs.Append(kPath, "");
  Start();
  Write("first line\npartial");
  EXPECT_EQ(Take(), Records{"first line"});
  fs.Truncate(kPath);
  Write("new\n");  // shorter than what was read
  EXPECT_EQ(Take(), (Records{"partial", "new"}));
  // A truncation that only the poll sees (the notification was dropped).
  fs.Truncate(kPath);
  fs.Append(kPath, "x\n");
  Sleep(10s);
  EXPECT_EQ(Take(), Records{"x"});
}

TEST_F(FollowerTest, RenameAndCreateSwitchesFilesWithoutLosingTheOldTail) {
  fs.Append(kPath, "");
  Start();
  Write("a\n");
  fs.Rename(kPath, "/logs/app.log.1");
  Notify(kRename);
  EXPECT_FALSE(host.watching);
  // The writer still has the old file open for a moment; the new file appears.
  fs.Append("/logs/app.log.1", "b\n");
  fs.Append(kPath, "c\n");
  Sleep(1999ms);
  EXPECT_EQ(Take(), Records{"a"});
  Sleep(1ms);
  EXPECT_EQ(Take(), (Records{"b", "c"}));
  EXPECT_TRUE(host.watching);
  EXPECT_EQ(host.watches, 2);
  fs.Append("/logs/app.log.1", "late\n");  // after the switch: no longer followed
  Write("d\n");
  Sleep(20s);
  EXPECT_EQ(Take(), Records{"d"});
  EXPECT_FALSE(follower->ended());
}

TEST_F(FollowerTest, AReplacedPathIsFoundByThePoll) {
  // (A deleted file is found at once: see ADeletedFileIsReadToItsEnd...)
  fs.Append(kPath, "");
  Start();
  Write("kept\n");
  fs.Rename(kPath, "/logs/elsewhere");
  fs.Append(kPath, "fresh\n");
  Sleep(10s);  // the poll sees another inode and starts the re-open
  EXPECT_EQ(Take(), Records{"kept"});
  Sleep(2s);
  EXPECT_EQ(Take(), Records{"fresh"});
}

TEST_F(FollowerTest, APathMissingAfterTheWaitEndsWithTheOpenError) {
  fs.Append(kPath, "");
  Start();
  Write("a\nhalf");
  fs.Rename(kPath, "/logs/app.log.1");
  Notify(kRename);
  Sleep(2s);
  ASSERT_TRUE(follower->ended());
  EXPECT_EQ(follower->Err().message(), std::string("open ") + kPath + ": No such file or directory");
  EXPECT_EQ(Take(), (Records{"a", "half"}));  // read before the end: still delivered
  EXPECT_FALSE(host.watching);
}

// The last lines of a deleted file come through its open descriptor at once
// (not at the next poll), and a close reads what the open file holds, in
// the re-open wait too.
TEST_F(FollowerTest, ADeletedFileIsReadToItsEndPromptlyAndByAClose) {
  struct Case {
    const char* name;
    bool close;  // right after the deletion
  } cases[] = {{"deleted", false}, {"deleted, then closed", true}};
  for (const Case& c : cases) {
    FollowerRig rig;
    rig.fs.Append(kPath, "");
    rig.Start();
    // The write notification comes when the path is already gone.
    rig.fs.Append(kPath, "last words\n");
    rig.fs.Remove(kPath);
    rig.Notify(kWrite);
    rig.Notify(kAttrib);
    if (c.close) {
      rig.follower->Close();
      EXPECT_EQ(rig.Drive(), Follower::Step::kEnded) << c.name;
      EXPECT_TRUE(rig.follower->Err().ok()) << c.name;
    } else {
      rig.Sleep(2s);  // the re-open wait; the poll is 10 s away
    }
    EXPECT_EQ(rig.Take(), Records{"last words"}) << c.name;
  }
  // Close while following: what was written and not yet notified is read.
  fs.Append(kPath, "");
  Start();
  fs.Append(kPath, "unnotified\n");
  follower->Close();
  EXPECT_EQ(Drive(), Follower::Step::kEnded);
  EXPECT_EQ(Take(), Records{"unnotified"});
}

TEST_F(FollowerTest, ThePathNamingTheSameFileAgainIsNotReadTwice) {
  fs.Append(kPath, "");
  Start();
  Write("a\n");
  fs.Rename(kPath, "/logs/tmp");
  Notify(kRename);
  fs.Rename("/logs/tmp", kPath);
  Sleep(2s);
  Write("b\n");
  EXPECT_EQ(Take(), (Records{"a", "b"}));
}

TEST_F(FollowerTest, EndingsWithoutError) {
  struct Case {
    const char* name;
    void (*act)(FollowerRig&);
  } cases[] = {
      {"close while waiting", [](FollowerRig& r) { r.follower->Close(); r.Drive(); }},
      {"rename with Reopen false", [](FollowerRig& r) { r.Notify(kRename); }},
      {"remove with Reopen false", [](FollowerRig& r) { r.Notify(kRemove); }},
  };
  for (const Case& c : cases) {
    FollowerRig rig;
    rig.fs.Append(kPath, "");
    rig.Start("", {0, 2, false});
    rig.fs.Append(kPath, "x\n");
    rig.Notify(kWrite);
    rig.fs.Append(kPath, "tail");
    c.act(rig);
    EXPECT_TRUE(rig.follower->ended()) << c.name;
    EXPECT_TRUE(rig.follower->Err().ok()) << c.name;
    EXPECT_FALSE(rig.host.watching) << c.name;
    Records got = rig.Take();
    EXPECT_EQ(got.front(), "x") << c.name;
  }
}

TEST_F(FollowerTest, ARefusedRecordHoldsTheFollowerBackAndCloseStillEnds) {
  fs.Append(kPath, "");
  Start();
  out.open = false;
  Write("a\nb\n");
  EXPECT_EQ(Drive(), Follower::Step::kBlocked);
  follower->Close();
  EXPECT_EQ(Drive(), Follower::Step::kBlocked);  // still holding "a"
  out.open = true;
  EXPECT_EQ(Drive(), Follower::Step::kEnded);
  EXPECT_EQ(Take(), (Records{"a", "b"}));
  follower->Close();  // closing an ended follower is harmless
  EXPECT_EQ(Drive(), Follower::Step::kEnded);
}

TEST_F(FollowerTest, ATruncationWhileRecordsAreRefusedIsStillSeen) {
  // copytruncate during a long wait for room: the writer goes on past the
  // old read position before the follower may read again.
  struct Case {
    const char* name;
    bool notified;  // else only the poll finds it
  } cases[] = {{"by its notification", true}, {"by the poll", false}};
  for (const Case& c : cases) {
    FollowerRig rig;
    rig.fs.Append(kPath, "");
    rig.Start();
    rig.out.open = false;
    rig.Write("old 1\nold 2\n");
    rig.fs.Truncate(kPath);
    if (c.notified) {
      rig.Notify(kWrite);
    } else {
      rig.Sleep(10s);
    }
    EXPECT_EQ(rig.Drive(), Follower::Step::kBlocked) << c.name;
    rig.fs.Append(kPath, "new line 1\nnew line 2\nnew line 3\n");
    rig.Notify(kWrite);
    rig.out.open = true;
    rig.Drive();
    EXPECT_EQ(rig.Take(), (Records{"old 1", "old 2", "new line 1", "new line 2", "new line 3"}))
        << c.name;
  }
}

TEST_F(FollowerTest, NoDescriptorLeftForTheReopenIsTriedAgainAtTheNextCheck) {
  fs.Append(kPath, "");
  Start();
  Write("a\n");
  fs.Rename(kPath, "/logs/app.log.1");
  fs.Append(kPath, "b\n");
  fs.FailOpen(kPath, EMFILE);
  Notify(kCreate);
  Sleep(2s);
  EXPECT_FALSE(follower->ended()) << follower->Err().message();
  EXPECT_EQ(Take(), Records{"a"});
  fs.FailOpen(kPath, 0);
  Sleep(12s);  // the poll sees another file at the path, then the re-open wait
  EXPECT_EQ(Take(), Records{"b"});
  EXPECT_TRUE(host.watching);
}

TEST_F(FollowerTest, ReadsAreBudgetedAndGiveTheSameRecords) {
  fs.Append(kPath, "");
  Timing t;
  t.readBudget = 4096;
  t.chunkSize = 1000;
  Start("", {0, 2, true}, t);
  std::string big;
  Records want;
  for (int i = 0; i < 2000; ++i) {
    want.push_back("line " + std::to_string(i));
    big += want.back() + "\n";
  }
  fs.Append(kPath, big);
  follower->OnNotification(kWrite);
  EXPECT_EQ(follower->Advance(now, out), Follower::Step::kMoreWork);
  // One turn reads the budget rounded up to whole chunks: 5000 of ~19000 bytes.
  EXPECT_LT(out.records.size(), want.size() / 3);
  Drive();
  EXPECT_EQ(Take(), want);
  EXPECT_GE(moreWork, 2);
}

TEST_F(FollowerTest, ReadAndStatusFailuresEndWithTheirError) {
  fs.Append(kPath, "");
  Start();
  fs.At(kPath)->readErrno = EIO;
  Write("x\n");
  ASSERT_TRUE(follower->ended());
  EXPECT_EQ(follower->Err().message(), std::string("read ") + kPath + ": Input/output error");
  EXPECT_EQ(Take(), Records{});

  FollowerRig rig;
  rig.fs.Append(kPath, "");
  rig.Start();
  rig.fs.Rename(kPath, "/logs/old");
  rig.fs.Append(kPath, "");
  rig.fs.FailOpen(kPath, EACCES);
  rig.Notify(kCreate);
  rig.Sleep(2s);
  ASSERT_TRUE(rig.follower->ended());
  EXPECT_EQ(rig.follower->Err().message(), std::string("open ") + kPath + ": Permission denied");
}

TEST_F(FollowerTest, NotificationKindsAndTheFilter) {
  struct Case {
    uint32_t mask;
    unsigned kind;
  } cases[] = {
      {IN_MODIFY, kWrite},           {IN_ATTRIB, kAttrib},     {IN_MOVED_FROM, kRename},
      {IN_MOVE_SELF, kRename},       {IN_MOVED_TO, kCreate},   {IN_CREATE, kCreate},
      {IN_DELETE, kRemove},          {IN_DELETE_SELF, kRemove}, {IN_CLOSE_WRITE, 0},
      {IN_MODIFY | IN_ATTRIB, kWrite | kAttrib},
  };
  for (const Case& c : cases) EXPECT_EQ(KindFromMask(c.mask), c.kind) << std::hex << c.mask;
  EXPECT_EQ(kFollowMask, uint32_t{IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF});

  fs.Append(kPath, "");
  EXPECT_EQ(Deliverable(kWrite, kPath, fs), kWrite);
  fs.Remove(kPath);
  // Nothing at the path any more: the file went.
  EXPECT_EQ(Deliverable(kWrite, kPath, fs), kWrite | kRemove);
  EXPECT_EQ(Deliverable(kAttrib | kCreate, kPath, fs), kAttrib | kCreate | kRemove);
  EXPECT_EQ(Deliverable(kRemove, kPath, fs), kRemove);
  EXPECT_EQ(Deliverable(kRename | kAttrib, kPath, fs), kRename | kAttrib);
}

// One offer per read chunk, never one per line, and each offer's position
// is right after its last record: a kept partial line or an open group lies
// past it. The file's identity changes with the file read.
TEST_F(FollowerTest, EachChunkIsOneOfferWithThePositionAfterItsLastRecord) {
  fs.Append(kPath, "");
  Timing timing;
  timing.chunkSize = 16;
  Start("", FollowerConfig{0, 0, true}, timing);
  const uint64_t first = fs.At(kPath)->ino;
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "l\n";  // 200 bytes: 13 chunks
  Write(lines + "part");
  EXPECT_EQ(out.records.size(), 100u);
  ASSERT_EQ(out.positions.size(), 13u);
  EXPECT_EQ(out.positions.back().offset, 200u);
  EXPECT_EQ(out.positions.back().file.inode, first);
  // The partial line goes out after a quiet poll period, covered whole.
  Sleep(10s);
  EXPECT_EQ(out.records.back(), "part");
  EXPECT_EQ(out.positions.back().offset, 204u);

  // A rotation: the old file's tail keeps the old file's identity.
  fs.Rename(kPath, "/logs/app.log.1");
  fs.Append("/logs/app.log.1", "old\n");
  fs.Append(kPath, "new\n");
  Notify(kRename);
  Sleep(2s);
  Records want(100, "l");
  want.insert(want.end(), {"part", "old", "new"});
  EXPECT_EQ(Take(), want);
  ASSERT_GE(out.positions.size(), 2u);
  const ReadPosition& last = out.positions.back();
  EXPECT_NE(last.file.inode, first);
  EXPECT_EQ(last.offset, 4u);
}

TEST_F(FollowerTest, AnOpenGroupIsNotCoveredByThePosition) {
  fs.Append(kPath, "");
  Start("^S", FollowerConfig{0, 0, true});
  Write("S1\n a\nS2\n b\n");
  EXPECT_EQ(Take(), Records{"S1\na"});
  ASSERT_EQ(out.positions.size(), 1u);
  EXPECT_EQ(out.positions.back().offset, 6u);  // where "S2" starts
  Sleep(2s);
  EXPECT_EQ(Take(), Records{"S2\nb"});
  EXPECT_EQ(out.positions.back().offset, 12u);
}

// A file renamed while nobody followed it is read first from the given
// offset to its end, then the path's file from byte 0.
TEST_F(FollowerTest, ARenamedFileIsReadFromItsOffsetBeforeThePath) {
  fs.Append("/logs/app.log.1", "seen\nmissed\n");
  fs.Append(kPath, "new\n");
  Start("", FollowerConfig{5, 2, true, "/logs/app.log.1"});
  EXPECT_EQ(Take(), (Records{"missed", "new"}));
  ASSERT_EQ(out.positions.size(), 2u);
  EXPECT_EQ(out.positions[0].file.inode, fs.At("/logs/app.log.1")->ino);
  EXPECT_EQ(out.positions[0].offset, 12u);
  EXPECT_EQ(out.positions[1].file.inode, fs.At(kPath)->ino);
  EXPECT_EQ(out.positions[1].offset, 4u);
  EXPECT_TRUE(host.watching);
  Write("more\n");
  EXPECT_EQ(Take(), Records{"more"});
}

// A stop that comes while a resume still reads the files rotated before the
// start reads every one of them and the path's file, each to its end; an
// unfinished last line is left for the next start.
TEST_F(FollowerTest, AStopDuringAResumeReadsEveryFileToItsEnd) {
  fs.Append("/logs/app.log.2", "seen\nsaved\n");
  fs.Append("/logs/app.log.1", "middle\n");
  fs.Append(kPath, "current\nunfinished");
  auto f = Open("", FollowerConfig{5, 2, true, "/logs/app.log.2", {"/logs/app.log.1"}});
  ASSERT_TRUE(f.has_value());
  follower = std::move(*f);
  follower->Begin(now);
  follower->Close(/*keepUnfinished=*/true);
  EXPECT_EQ(Drive(), Follower::Step::kEnded);
  EXPECT_TRUE(follower->Err().ok()) << follower->Err().message();
  EXPECT_EQ(Take(), (Records{"saved", "middle", "current"}));
  ASSERT_FALSE(out.positions.empty());
  EXPECT_EQ(out.positions.back().file.inode, fs.At(kPath)->ino);
  EXPECT_EQ(out.positions.back().offset, 8u);  // where "unfinished" starts
  EXPECT_FALSE(host.watching);
}

}  // namespace
}  // namespace qcla::tail::testing
