#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <functional>
#include <thread>

#include "spool/checkpoint.h"
#include "sys/file_identity.h"
#include "spool/record_format.h"
#include "spool_fixture.h"

namespace qcla::spool {
namespace {

namespace fs = std::filesystem;

// Many records of every size, some larger than a block and some larger than
// what is left of a segment, come back in order, while being written and
// after a reopen; every batch is one write.
TEST(Spool, RecordsComeBackInOrderAcrossSegmentsAndReopen) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 256 << 10};
  std::vector<LogMessage> want;
  uint64_t batches = 0;
  {
    auto spool = MustOpen(o);
    ASSERT_TRUE(spool);
    SpoolBatch batch;
    for (size_t i = 0; i < 3000; ++i) {
      size_t size = i % 97 == 0 ? 3 * kBlockSize : i % 211 == 0 ? 200 << 10 : 20 + i % 300;
      want.push_back(Msg(i, size));
      batch.Add(want.back());
      if (i % 37 == 36) {
        ASSERT_EQ(spool->Append(batch)->status, AppendStatus::kAppended);
        batch.Clear();
        ++batches;
        if (batches % 10 == 0) {
          // Reading while the writer goes on.
          auto part = spool->Read(100);
          ASSERT_TRUE(part.has_value());
        }
      }
    }
    ASSERT_EQ(spool->Append(batch)->status, AppendStatus::kAppended);
    ++batches;
    spool->Rewind();
    std::vector<LogMessage> got = ReadAll(*spool, false, 333);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(Same(got[i], want[i])) << i;
    SpoolStats st = spool->stats();
    EXPECT_EQ(st.writes, batches);
    EXPECT_EQ(st.recordsWaiting, want.size());
    EXPECT_GT(st.segments, 4u);
    ASSERT_TRUE(spool->Close().ok());
  }
  auto spool = MustOpen(o);
  std::vector<LogMessage> got = ReadAll(*spool);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(Same(got[i], want[i])) << i;
  EXPECT_EQ(spool->recordsWaiting(), want.size());
}

// Delivered progress survives a reopen (only the uncommitted records come
// again), and segments whose records were all delivered are deleted.
TEST(Spool, ProgressIsSavedAndDeliveredSegmentsAreDeleted) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  {
    auto spool = MustOpen(o);
    AppendRange(*spool, 0, 5000);
    size_t segments = SegmentFiles(dir.path()).size();
    ASSERT_GT(segments, 5u);
    // Deliver 3000: six batches of 500.
    for (int b = 0; b < 6; ++b) {
      auto batch = spool->Read(500);
      ASSERT_TRUE(batch.has_value());
      ExpectMessages(batch->messages, b * 500, (b + 1) * 500);
      spool->Commit(batch->end, batch->messages.size());
    }
    // Read but not delivered: sent again after the restart.
    ASSERT_EQ(spool->Read(500)->messages.size(), 500u);
    EXPECT_EQ(spool->recordsWaiting(), 2000u);
    uint64_t before = spool->spoolBytes();
    ASSERT_TRUE(spool->Close().ok());
    EXPECT_LT(SegmentFiles(dir.path()).size(), segments);
    EXPECT_LT(spool->spoolBytes(), before);
  }
  {
    auto spool = MustOpen(o);
    EXPECT_EQ(spool->recordsWaiting(), 2000u);
    ExpectMessages(ReadAll(*spool, /*commit=*/true), 3000, 5000);
    EXPECT_EQ(spool->recordsWaiting(), 0u);
    ASSERT_TRUE(spool->Close().ok());
  }
  auto spool = MustOpen(o);
  EXPECT_TRUE(ReadAll(*spool).empty());
  EXPECT_EQ(spool->recordsWaiting(), 0u);
  // Only segments not yet wholly delivered remain: none with records.
  EXPECT_EQ(spool->spoolBytes(), 0u);
}

// Positions come back after a reopen: from the checkpoint after an orderly
// close, from the log itself after a crash (no Sync since they were
// appended), the last one per key winning; a forgotten one stays gone.
TEST(Spool, PositionsAreRecoveredAfterCloseAndAfterACrash) {
  for (bool orderly : {true, false}) {
    SCOPED_TRACE(orderly ? "close" : "crash");
    testing::TempDir dir;
    SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
    FilePosition a{"s1", "/var/log/a.log", FileIdentity{1, 2, 1024, 3}, 0};
    FilePosition b{"s2", "/var/log/a.log", FileIdentity{1, 2, 1024, 3}, 0};
    FilePosition gone{"s1", "/var/log/gone.log", FileIdentity{1, 9, 10, 4}, 77};
    {
      auto spool = MustOpen(o);
      SpoolBatch batch;
      batch.SetPosition(gone);
      ASSERT_TRUE(spool->Append(batch).has_value());
      for (size_t i = 0; i < 300; ++i) {
        batch.Clear();
        for (size_t k = 0; k < 10; ++k) batch.Add(Msg(i * 10 + k));
        a.offset = (i + 1) * 1000;
        b.offset = (i + 1) * 7;
        if (i % 2) {
          batch.SetPosition(a);
        } else {
          batch.SetPosition(b);
        }
        ASSERT_TRUE(spool->Append(batch).has_value());
        if (i == 100) {
          spool->ForgetFilePosition(gone.stream, gone.path);
          ASSERT_TRUE(spool->Sync().ok());
        }
      }
      batch.Clear();
      batch.SetPosition(SlowQueryBound{"db-1", "2026-12-15 05:16:00"});
      ASSERT_TRUE(spool->Append(batch).has_value());
      if (orderly) {
        ASSERT_TRUE(spool->Close().ok());
      }
    }
    auto spool = MustOpen(o);
    PositionTable p = spool->Positions();
    ASSERT_EQ(p.files.size(), 2u);
    EXPECT_EQ((p.files[{"s1", "/var/log/a.log"}]), a);
    EXPECT_EQ((p.files[{"s2", "/var/log/a.log"}].offset), 299u * 7);
    EXPECT_EQ(p.slowQuery["db-1"].bound, "2026-12-15 05:16:00");
    EXPECT_EQ(spool->recordsWaiting(), 3000u);
    ExpectMessages(ReadAll(*spool), 0, 3000);
  }
}

// A writer killed with SIGKILL in the middle of its appends: every record
// whose Append had returned is read back after a reopen.
TEST(Spool, EveryAppendThatReturnedSurvivesSigkill) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 256 << 10};
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    auto spool = Spool::Open(o);
    if (!spool) ::_exit(3);
    SpoolBatch batch;
    for (uint64_t i = 0;;) {
      batch.Clear();
      for (uint64_t end = i + 1 + i % 50; i < end; ++i) batch.Add(Msg(i));
      auto r = (*spool)->Append(batch);
      if (!r || r->status != AppendStatus::kAppended) ::_exit(4);
      if (::write(pipeFds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      if (i % 1000 < 50) (void)(*spool)->Sync();
    }
  }
  ::close(pipeFds[1]);
  uint64_t acknowledged = 0, v = 0;
  while (acknowledged < 20000 && ::read(pipeFds[0], &v, sizeof v) == sizeof v) acknowledged = v;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  while (::read(pipeFds[0], &v, sizeof v) == sizeof v) acknowledged = v;
  ::close(pipeFds[0]);
  ASSERT_GE(acknowledged, 20000u);

  auto spool = MustOpen(o);
  std::vector<LogMessage> got = ReadAll(*spool);
  ASSERT_GE(got.size(), acknowledged);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(Same(got[i], Msg(i))) << i;
  EXPECT_EQ(spool->stats().damaged, 0u);
}

// Overwritten bytes in the middle of a segment, garbage at the end of the
// last one, and a segment cut short while the spool is open: ERROR lines
// name the files, everything intact is delivered, and new appends after
// the reopen are unharmed.
TEST(Spool, DamagedSegmentsDeliverWhatIsIntact) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 256 << 10};
  {
    auto spool = MustOpen(o);
    AppendRange(*spool, 0, 6000);
    ASSERT_TRUE(spool->Close().ok());
  }
  std::vector<std::string> segs = SegmentFiles(dir.path());
  ASSERT_GE(segs.size(), 3u);
  {
    std::string first = testing::ReadFile(segs[0]);
    first.replace(kBlockSize + 500, 64, std::string(64, 'X'));
    testing::WriteFile(segs[0], first);
    testing::AppendFile(segs.back(), "\x01\x02garbage appended by something else");
  }
  LogCapture log;
  auto spool = MustOpen(o);
  AppendRange(*spool, 6000, 6100);
  ASSERT_EQ(::truncate(segs[1].c_str(), static_cast<off_t>(fs::file_size(segs[1]) / 2)), 0);
  std::vector<LogMessage> got = ReadAll(*spool, /*commit=*/true);
  EXPECT_EQ(spool->recordsWaiting(), 0u);
  EXPECT_EQ(log.count("ERROR"), 3u) << log.text();
  for (const std::string& seg : {segs[0], segs[1], segs.back()}) {
    EXPECT_NE(log.text().find(seg + " at offset "), std::string::npos) << log.text();
  }
  EXPECT_EQ(spool->stats().damaged, 3u);
  // Lost: one block's records (about 230 of 120 bytes) and half a segment.
  ASSERT_GT(got.size(), 6100u - 300u - 700u);
  ASSERT_LT(got.size(), 6100u);
  size_t next = 0;
  for (const LogMessage& m : got) {
    while (next < 6100 && !Same(m, Msg(next))) ++next;
    ASSERT_LT(next, 6100u) << "a message out of order or altered";
    ++next;
  }
  EXPECT_TRUE(Same(got.back(), Msg(6099)));
}

// A damaged checkpoint: one ERROR, and every record still in the spool is
// delivered again (delivered segments were deleted) rather than any
// undelivered one lost; positions come from the log.
TEST(Spool, DamagedCheckpointResendsTheSpool) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 64 << 10};
  {
    auto spool = MustOpen(o);
    AppendRange(*spool, 0, 1000, 120, 100);
    SpoolBatch batch;
    batch.SetPosition(SlowQueryBound{"db-1", "bound-1"});
    ASSERT_TRUE(spool->Append(batch).has_value());
    auto read = spool->Read(400);
    spool->Commit(read->end, read->messages.size());
    ASSERT_TRUE(spool->Close().ok());
  }
  testing::AppendFile(dir / "checkpoint", "x");
  LogCapture log;
  auto spool = MustOpen(o);
  EXPECT_EQ(log.count("ERROR"), 1u) << log.text();
  EXPECT_NE(log.text().find(dir / "checkpoint"), std::string::npos);
  EXPECT_EQ(spool->Positions().slowQuery["db-1"].bound, "bound-1");
  std::vector<LogMessage> got = ReadAll(*spool);
  ASSERT_FALSE(got.empty());
  size_t first = std::stoul(got.front().Message.substr(5));
  EXPECT_GT(first, 0u);  // the first segment was delivered and deleted
  EXPECT_LE(first, 400u);
  ExpectMessages(got, first, 1000);
}

// Progress saved after a commit, with no Sync since, is where a start
// after a crash resumes; a progress file that is damaged, or that points
// past the bytes the segments hold (a power cut kept it but not them),
// is not trusted: the start resumes from the checkpoint and re-sends.
TEST(Spool, ProgressSavedBetweenSyncsIsResumedWhenIntact) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    size_t firstResent;
    size_t errors;
  } cases[] = {
      {"intact", [](const std::string&) {}, 600, 0},
      {"damaged", [](const std::string& path) { testing::WriteFile(path, "qclaprg1 not a record"); },
       0, 1},
      {"past the segment's end",
       [](const std::string& path) {
         std::string bytes = testing::ReadFile(path);
         auto p = DecodeProgress(bytes);
         ASSERT_TRUE(p.has_value());
         p->delivered.offset += 1 << 20;
         testing::WriteFile(path, EncodeProgress(*p));
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    SpoolOptions o{dir.path(), 1 << 30, 64 << 20};
    {
      auto spool = MustOpen(o);
      AppendRange(*spool, 0, 1000, 120, 100);
      auto read = spool->Read(600);
      ASSERT_TRUE(read.has_value());
      spool->Commit(read->end, read->messages.size());
      ASSERT_TRUE(spool->SaveProgress().ok());
      // Destroyed without Close: a crash before the next Sync.
    }
    c.spoil(dir / "progress");
    LogCapture log;
    auto spool = MustOpen(o);
    EXPECT_EQ(log.count("ERROR"), c.errors) << log.text();
    EXPECT_EQ(spool->recordsWaiting(), 1000 - c.firstResent);
    ExpectMessages(ReadAll(*spool), c.firstResent, 1000);
  }
}

// A second opener of the same directory fails with an error naming it and
// the reason, until the first one is gone; a directory that cannot be
// created fails the same way.
TEST(Spool, DirectoryProblemsAreErrorsNamingThePath) {
  testing::TempDir dir;
  SpoolOptions o{dir / "spool/nested", 1 << 30, 64 << 10};
  auto first = MustOpen(o);
  ASSERT_TRUE(first);
  struct stat st;
  ASSERT_EQ(::stat(o.directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The lock is the directory's: removing the file does not let a second
  // opener in, and the refusal names the holder's process id.
  std::string held = fmt::format("{}: the data directory is in use by the agent with process id {}",
                                 o.directory, ::getpid());
  for (bool removed : {false, true}) {
    if (removed) {
      ASSERT_EQ(::unlink((o.directory + "/lock").c_str()), 0);
    }
    auto second = Spool::Open(o);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), held);
  }
  first.reset();
  EXPECT_TRUE(Spool::Open(o).has_value());

  testing::WriteFile(dir / "file", "not a directory");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "file", "open " + (dir / "file")},
      {dir / "file/spool", "mkdir " + (dir / "file/spool") + ": Not a directory"},
      {"", "empty"},
  };
  for (const Case& c : cases) {
    auto r = Spool::Open(SpoolOptions{c.path});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

// A directory another user owns, may write to, or reaches through a link
// they planted is refused with its path and the reason; the agent's own
// directory through a link of its own is used.
TEST(Spool, AnotherUsersDirectoryIsRefused) {
  testing::TempDir dir;
  const uid_t nobody = 65534;
  const bool root = ::geteuid() == 0;
  auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    std::string path = dir / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if (owner != ::geteuid()) {
      EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    return path;
  };
  auto link = [&](const std::string& name, const std::string& target, uid_t owner) {
    std::string path = dir / name;
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    if (owner != ::geteuid()) {
      EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }
    return path;
  };
  struct Case {
    std::string path;
    std::string want;  // empty: usable
  };
  std::vector<Case> cases = {
      {make("open", 0777, ::geteuid()), "open: writable by group or others (mode 0777)"},
      {make("group", 0770, ::geteuid()), "group: writable by group or others (mode 0770)"},
      {make("mine", 0755, ::geteuid()), ""},
  };
  cases.push_back({link("my-link", dir / "mine", ::geteuid()), ""});
  if (root) {
    cases.push_back({make("theirs", 0700, nobody), "theirs: owned by uid 65534, not by the agent's user (uid 0)"});
    cases.push_back({link("their-link", dir / "mine", nobody),
                     "their-link: a symbolic link owned by another user (uid 65534)"});
  }
  for (const Case& c : cases) {
    auto r = Spool::Open(SpoolOptions{c.path, 1 << 20});
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
  }
  if (!root) GTEST_SKIP() << "the cases of another user's directory need root";
}

// Past max bytes an append is refused whole, nothing written; delivery
// frees room; a batch larger than the whole bound still goes into an empty
// spool.
TEST(Spool, FullSpoolRefusesWithoutWritingUntilDeliveryFreesRoom) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 256 << 10, 64 << 10};
  auto spool = MustOpen(o);
  size_t accepted = 0;
  SpoolBatch batch;
  for (;; ++accepted) {
    batch.Clear();
    batch.Add(Msg(accepted, 1000));
    auto r = spool->Append(batch);
    ASSERT_TRUE(r.has_value());
    if (r->status == AppendStatus::kFull) break;
  }
  EXPECT_GT(accepted, 200u);
  uint64_t bytes = spool->spoolBytes();
  EXPECT_LE(bytes, o.maxBytes);
  EXPECT_EQ(spool->Append(batch)->status, AppendStatus::kFull);
  EXPECT_EQ(spool->spoolBytes(), bytes);

  std::vector<LogMessage> got = ReadAll(*spool, /*commit=*/true);
  ExpectMessages(got, 0, accepted, 1000);
  ASSERT_TRUE(spool->Sync().ok());
  EXPECT_LT(spool->spoolBytes(), o.maxBytes / 2);
  EXPECT_EQ(spool->Append(batch)->status, AppendStatus::kAppended);
  ASSERT_TRUE(spool->Sync().ok());

  // Larger than the bound, into a spool with nothing waiting.
  ReadAll(*spool, true);
  batch.Clear();
  for (size_t i = 0; i < 400; ++i) batch.Add(Msg(i, 1000));
  EXPECT_EQ(spool->Append(batch)->status, AppendStatus::kAppended);
  EXPECT_EQ(spool->Append(batch)->status, AppendStatus::kFull);
}

// Appends from several threads at once: each thread's records in its own
// order, none lost or torn.
TEST(Spool, ConcurrentAppendersAndAReader) {
  testing::TempDir dir;
  SpoolOptions o{dir.path(), 1 << 30, 128 << 10};
  auto spool = MustOpen(o);
  constexpr size_t kThreads = 4, kPerThread = 3000;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SpoolBatch batch;
      for (size_t i = 0; i < kPerThread;) {
        batch.Clear();
        for (size_t end = std::min(kPerThread, i + 1 + i % 40); i < end; ++i) {
          batch.Add(Msg(t * kPerThread + i, 50 + i % 200));
        }
        batch.SetPosition(SlowQueryBound{"host-" + std::to_string(t), std::to_string(i)});
        auto r = spool->Append(batch);
        ASSERT_TRUE(r.has_value() && r->status == AppendStatus::kAppended);
      }
    });
  }
  std::thread syncer([&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(spool->Sync().ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<LogMessage> got;
  while (got.size() < kThreads * kPerThread) {
    auto b = spool->Read(500);
    ASSERT_TRUE(b.has_value());
    spool->Commit(b->end, b->messages.size());
    for (auto& m : b->messages) got.push_back(std::move(m));
  }
  for (auto& t : threads) t.join();
  syncer.join();
  std::vector<size_t> next(kThreads, 0);
  for (const LogMessage& m : got) {
    size_t n = std::stoul(m.Message.substr(5));
    size_t t = n / kPerThread, i = n % kPerThread;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_TRUE(Same(m, Msg(n, 50 + i % 200)));
    ++next[t];
  }
  PositionTable p = spool->Positions();
  for (size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(p.slowQuery["host-" + std::to_string(t)].bound, std::to_string(kPerThread));
  }
  EXPECT_EQ(spool->recordsWaiting(), 0u);
}

// A followed file is recognised by device, inode and its first bytes: the
// same file after it grew, not after being rewritten in place.
TEST(FileIdentity, SameFileUntilItsHeadChanges) {
  testing::TempDir dir;
  struct Case {
    std::string before, after;
    bool same;
  } cases[] = {
      {"short", "short and grown", true},
      {std::string(3000, 'a'), std::string(3000, 'a') + "more", true},
      {std::string(3000, 'a'), std::string(1023, 'a') + "b" + std::string(2000, 'a'), false},
      {"short", "shor", false},
      {"short", "other", false},
      {"", "anything", true},
  };
  for (const Case& c : cases) {
    std::string path = dir / "log";
    testing::WriteFile(path, c.before);
    sys::Fd fd(::open(path.c_str(), O_RDONLY));
    auto id = sys::IdentifyFile(fd.get(), path);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->headLength, std::min<size_t>(c.before.size(), 1024));
    // Rewritten in place: same device and inode.
    sys::Fd w(::open(path.c_str(), O_WRONLY | O_TRUNC));
    ASSERT_EQ(::write(w.get(), c.after.data(), c.after.size()),
              static_cast<ssize_t>(c.after.size()));
    auto same = sys::IsSameFile(fd.get(), path, *id);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, c.same) << c.before.substr(0, 10) << " -> " << c.after.substr(0, 10);
  }
  // Another file with the same first bytes is still another file.
  testing::WriteFile(dir / "a", "same head");
  testing::WriteFile(dir / "b", "same head");
  sys::Fd a(::open((dir / "a").c_str(), O_RDONLY)), b(::open((dir / "b").c_str(), O_RDONLY));
  auto idA = sys::IdentifyFile(a.get(), dir / "a");
  EXPECT_FALSE(*sys::IsSameFile(b.get(), dir / "b", *idA));
}

}  // namespace
}  // namespace qcla::spool
