// Rotation, truncation, deletion and replacement of followed files with the
// real file system, real inotify and the real logrotate, while a writer
// appends numbered lines; every line is counted at the outbound queue. This
// is the one home of the logrotate scenarios (the end-to-end tests of the
// binary cover the path from the queue to the receiver).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tail_fixture.h"

namespace qcla::testing {
namespace {

// Appends "n NNNNNN" lines in small batches until stopped, opening the path
// for every batch without creating it, as a program that reopens its log
// would.
class Writer {
 public:
  explicit Writer(std::string path) : path(std::move(path)) {
    thread = std::thread([this] { run(); });
  }
  // Stops and returns the number of lines written.
  int Stop() {
    stop = true;
    thread.join();
    return written;
  }

 private:
  void run() {
    while (!stop) {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {  // between the rename and the create: try again
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::string batch;
      for (int i = 0; i < 10; ++i) batch += "n " + std::to_string(written + i) + "\n";
      ssize_t w = ::write(fd, batch.data(), batch.size());
      ::close(fd);
      EXPECT_EQ(w, static_cast<ssize_t>(batch.size()));
      written += 10;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string path;
  int written = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct Count {
  std::vector<int> firstLost;  // where each run of lost lines begins
  int lost = 0;
  int duplicated = 0;
  bool last = false;  // the last line written has arrived
  int foreign = 0;  // records that are not one whole numbered line
};

class TailRotationTest : public TailFixture {
 protected:
  Count CountLines(int lines) {
    std::vector<int> seen(lines, 0);
    Count c;
    for (const LogMessage& m : taken) {
      int n = -1;
      char extra;
      if (sscanf(m.Message.c_str(), "n %d%c", &n, &extra) != 1 || n < 0 || n >= lines) {
        ++c.foreign;
        continue;
      }
      if (++seen[n] > 1) ++c.duplicated;
    }
    c.last = lines > 0 && seen[lines - 1] > 0;
    for (int i = 0; i < lines; ++i) {
      if (seen[i] != 0) continue;
      if (c.lost == 0 || seen[i - 1] != 0) c.firstLost.push_back(i);
      ++c.lost;
    }
    return c;
  }

  // Rotates `path` with logrotate five times, 1 s apart, while the writer
  // runs; then counts. The re-open wait (700 ms here) must cover the gap
  // between logrotate's rename and its create, and rotations must come
  // further apart than the wait: a file rotated away twice before the
  // follower left it would be skipped.
  Count RotateWhileWriting(const std::string& directive) {
    options.timing.reopenDelay = std::chrono::milliseconds(700);
    std::string path = File("app.log");
    std::string conf = dir / "logrotate.conf";
    WriteFile(conf, path + " {\n  rotate 50\n  size 1\n  missingok\n  " + directive + "\n}\n");
    Follow({{path, "s", ""}});
    Settle();
    Writer writer(path);
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      Subprocess rotate({"/usr/sbin/logrotate", "-s", dir / "logrotate.state", conf});
      EXPECT_EQ(rotate.Wait(), 0) << rotate.Stderr();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lines = writer.Stop();
    // The last re-open and the writer's last lines arrive.
    WaitFor([&] {
      Take();
      return CountLines(lines).last;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Take();
    Count c = CountLines(lines);
    RecordProperty("lines", lines);
    RecordProperty("lost", c.lost);
    RecordProperty("duplicated", c.duplicated);
    return c;
  }
  int lines = 0;
};

TEST_F(TailRotationTest, RenameAndCreateLosesAndRepeatsNothing) {
  Count c = RotateWhileWriting("create");
  EXPECT_EQ(c.lost, 0) << ::testing::PrintToString(c.firstLost) << "\n" << Log().substr(0, 2000);
  EXPECT_EQ(c.duplicated, 0);
  EXPECT_EQ(c.foreign, 0);
}

TEST_F(TailRotationTest, CopyTruncateRepeatsNothing) {
  // Lines written between logrotate's copy and its truncation are gone
  // before anyone could read them; what the follower delivers is whole and
  // delivered once.
  Count c = RotateWhileWriting("copytruncate");
  EXPECT_EQ(c.duplicated, 0);
  EXPECT_LT(c.lost, lines / 10);
  std::cout << "copytruncate: " << c.lost << " of " << lines << " lines lost, " << c.foreign
            << " cut lines\n";
}

TEST_F(TailRotationTest, TheGapOfAWriterThatDoesNotAppendIsSkippedAfterATruncation) {
  // `prog > app.log`: the writer's descriptor keeps its offset, so after a
  // copytruncate its next line lands there and the file's head is NULs.
  std::string path = File("app.log");
  Follow({{path, "s", ""}});
  Settle();
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string before(3000, 'x');
  before += "\n";
  ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  ASSERT_EQ(Texts(1).size(), 1u);
  ASSERT_EQ(0, ::truncate(path.c_str(), 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the truncation is seen
  std::string after("after\nwith a NUL \0 inside\n", 26);
  ASSERT_EQ(::write(fd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
  ::close(fd);
  std::vector<std::string> texts = Texts(3);
  ASSERT_EQ(texts.size(), 3u) << Log();
  EXPECT_EQ(texts[1], "after");
  EXPECT_EQ(texts[2], std::string("with a NUL \0 inside", 19));
  std::string log = Log();
  std::string warning = path + " was truncated and its writer went on at its old offset: skipped " +
                        std::to_string(before.size()) + " NUL bytes\n";
  size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos);
  EXPECT_GT(log.rfind("WARNING  ", at) + 1, log.rfind('\n', at) + 1) << log;
}

TEST_F(TailRotationTest, DeletionWhileOpen) {
  struct Case {
    const char* name;
    bool recreate;  // within the re-open wait
  } cases[] = {{"re-created in time", true}, {"re-created after the wait", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = File(std::string(c.recreate ? "a" : "b") + ".log");
    Follow({{path, "s", ""}});
    Settle();
    AppendFile(path, "before\n");
    ASSERT_EQ(Texts(1).back(), "before");
    taken.clear();
    ASSERT_EQ(0, unlink(path.c_str()));
    if (c.recreate) {
      WriteFile(path, "again\n");
      EXPECT_EQ(Texts(1), std::vector<std::string>{"again"});  // found by the poll
      EXPECT_EQ(registry.Removed(path), 0);
    } else {
      ASSERT_TRUE(WaitFor([&] { return registry.Removed(path) == 1; }));
      EXPECT_NE(Log().find("open " + path + ": No such file or directory\n"), std::string::npos);
      // Looked for again: the new file is read from its first byte.
      WriteFile(path, "found again\n");
      EXPECT_EQ(Texts(1), std::vector<std::string>{"found again"});
    }
    source->Stop();
    source.reset();
    taken.clear();
  }
}

TEST_F(TailRotationTest, AReplacementWithoutNotificationIsFoundByThePoll) {
  std::string path = File("app.log");
  Follow({{path, "s", ""}});
  Settle();
  AppendFile(path, "old\n");
  ASSERT_EQ(Texts(1).back(), "old");
  // rename(2) over the path: the followed file only loses its name.
  std::string next = File("next.log", "new 1\nnew 2\n");
  ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
  EXPECT_EQ(Texts(3), (std::vector<std::string>{"old", "new 1", "new 2"}));
  AppendFile(path, "new 3\n");
  EXPECT_EQ(Texts(4).back(), "new 3");
}

TEST_F(TailRotationTest, AThousandFilesAtOnce) {
  constexpr int kFiles = 1000;
  std::vector<LogFile> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back({File("f" + std::to_string(i) + ".log"), "s" + std::to_string(i), ""});
  Follow(files);
  Settle();
  for (int i = 0; i < kFiles; ++i) AppendFile(files[i].Path, "hello " + std::to_string(i) + "\n");
  Texts(kFiles);
  std::set<std::string> streams;
  for (auto& m : taken) {
    EXPECT_EQ(m.Message, "hello " + m.StreamUuid.substr(1));
    streams.insert(m.StreamUuid);
  }
  EXPECT_EQ(streams.size(), static_cast<size_t>(kFiles));
  EXPECT_LE(loop.Call([&] { return loop.inotify().kernelWatchCountForTest(); }), size_t{kFiles});
}

}  // namespace
}  // namespace qcla::testing
