#include "sources/tail/tail_files.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tail_fixture.h"

namespace qcla::testing {
namespace {

using Texts_ = std::vector<std::string>;

class TailTest : public TailFixture {};

TEST_F(TailTest, ForwardsAppendedLinesAsLogMessages) {
  std::string path = File("app.log", "already there\n");
  Follow({{path, "stream-1", ""}});
  Settle();
  AppendFile(path, "  first  \nsecond\n\n");
  ASSERT_EQ(Texts(2), (Texts_{"first", "second"}));
  const LogMessage& m = taken[0];
  EXPECT_EQ(m.InstanceId, "i-0abc");
  EXPECT_EQ(m.Hostname, "host-1");
  EXPECT_EQ(m.StreamUuid, "stream-1");
  long long stamp = std::stoll(m.Timestamp);
  EXPECT_NEAR(stamp, static_cast<long long>(time(nullptr)), 5);
  // The trace line is written once the record is queued, so it may come
  // just after the test took the record.
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("Forwarding log message: first\n") != std::string::npos;
  })) << Log();
  EXPECT_NE(Log().find("Forwarding log file: " + path), std::string::npos) << Log();
}

TEST_F(TailTest, TheHandshakeFilterDropsOnlyTheFixedAddress) {
  std::string path = File("nginx.log");
  Follow({{path, "s", ""}});
  Settle();
  struct Case {
    std::string line;
    bool forwarded;
  } cases[] = {
      {std::string("2026/01/01 [info] 12#0: *3 ") + std::string(tail::kSslHandshakeFilter) +
           ", server: 0.0.0.0:443",
       false},
      {"peer closed connection while SSL handshaking, client: 192.0.2.7, server: x", true},
      {"while SSL handshaking", true},
  };
  std::string all;
  Texts_ want;
  for (const Case& c : cases) {
    all += c.line + "\n";
    if (c.forwarded) want.push_back(c.line);
  }
  AppendFile(path, all + "end\n");
  want.push_back("end");
  EXPECT_EQ(Texts(want.size()), want);
}

TEST_F(TailTest, GroupsAndTwoEntriesForOnePath) {
  std::string path = File("app.log");
  Follow({{path, "grouped", "^\\d{4}-"}, {path, "plain", ""}});
  Settle();
  AppendFile(path, "2026-01-01 boom\n  at a\n  at b\n2026-01-02 ok\n");
  Texts(6);
  std::map<std::string, Texts_> byStream;
  for (auto& m : taken) byStream[m.StreamUuid].push_back(m.Message);
  EXPECT_EQ(byStream["grouped"], (Texts_{"2026-01-01 boom\nat a\nat b", "2026-01-02 ok"}));
  EXPECT_EQ(byStream["plain"], (Texts_{"2026-01-01 boom", "at a", "at b", "2026-01-02 ok"}));
}

// The real file system, except that one path cannot be opened (the tests
// run as root, for whom permissions do not stop an open).
class RefusingFileSystem final : public sys::FileSystem {
 public:
  explicit RefusingFileSystem(std::string refused) : refused(std::move(refused)) {}
  Result<std::unique_ptr<sys::File>> Open(const std::string& path) override {
    if (path == refused) return Fail(Error::FromErrno("open", path, EACCES));
    return real.Open(path);
  }
  Result<sys::FileStatus> Stat(const std::string& path) override { return real.Stat(path); }
  bool Exists(const std::string& path) override { return real.Exists(path); }
  Result<std::vector<std::string>> List(const std::string& path) override { return real.List(path); }

 private:
  std::string refused;
  sys::FileSystem& real = sys::RealFileSystem();
};

TEST_F(TailTest, AnUnopenableFileIsLoggedOnceAndNotRetried) {
  std::string locked = File("locked.log");
  std::string good = File("good.log");
  RefusingFileSystem fs(locked);
  options.fs = &fs;
  Follow({{locked, "b", ""}, {good, "c", ""}});
  Settle();
  AppendFile(locked, "l\n");
  AppendFile(good, "g\n");
  EXPECT_EQ(Texts(1), Texts_{"g"});
  // Several periodic checks pass: the same file is not tried again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::string log = Log();
  std::string error = "open " + locked + ": Permission denied\n";
  EXPECT_NE(log.find("Forwarding log file: " + locked + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(error), std::string::npos) << log;
  EXPECT_EQ(log.find(error), log.rfind(error)) << log;
  // Every way out of a worker removes its path from the registry.
  EXPECT_EQ(registry.Removed(locked), 1);
  source->Stop();
  EXPECT_EQ(registry.Removed(good), 1);
}

// The real file system, with a writer that appends a line to `path` as
// soon as the agent's log says the file is followed, as a script waiting
// for that line would. It writes when the follower seeks to the file's end:
// had the line come before the seek, the seek would skip what was written.
class WriterOnTheLogFileSystem final : public sys::FileSystem {
 public:
  WriterOnTheLogFileSystem(std::string path, std::function<std::string()> log)
      : path(std::move(path)), log(std::move(log)) {}
  Result<std::unique_ptr<sys::File>> Open(const std::string& p) override {
    auto f = real.Open(p);
    if (!f || p != path) return f;
    return std::unique_ptr<sys::File>(new Watched(std::move(*f), *this));
  }
  Result<sys::FileStatus> Stat(const std::string& p) override { return real.Stat(p); }
  bool Exists(const std::string& p) override { return real.Exists(p); }
  Result<std::vector<std::string>> List(const std::string& p) override { return real.List(p); }
  bool wrote = false;

 private:
  class Watched final : public sys::File {
   public:
    Watched(std::unique_ptr<sys::File> f, WriterOnTheLogFileSystem& fs) : f(std::move(f)), fs(fs) {}
    Result<size_t> Read(char* buf, size_t n) override { return f->Read(buf, n); }
    Result<int64_t> Seek(int64_t offset, int whence) override {
      if (whence == SEEK_END && !fs.wrote &&
          fs.log().find("Forwarding log file: " + fs.path + "\n") != std::string::npos) {
        AppendFile(fs.path, "written once announced\n");
        fs.wrote = true;
      }
      return f->Seek(offset, whence);
    }
    Result<sys::FileStatus> Stat() override { return f->Stat(); }
    int descriptor() const override { return f->descriptor(); }

   private:
    std::unique_ptr<sys::File> f;
    WriterOnTheLogFileSystem& fs;
  };
  std::string path;
  std::function<std::string()> log;
  sys::FileSystem& real = sys::RealFileSystem();
};

TEST_F(TailTest, ALineWrittenOnceTheFileIsAnnouncedIsForwarded) {
  std::string path = File("app.log", "already there\n");
  WriterOnTheLogFileSystem fs(path, [this] { return Log(); });
  options.fs = &fs;
  Follow({{path, "s", ""}});
  Settle();
  ASSERT_NE(Log().find("Forwarding log file: " + path + "\n"), std::string::npos) << Log();
  if (!fs.wrote) AppendFile(path, "written once announced\n");
  EXPECT_EQ(Texts(1), Texts_{"written once announced"});
}

TEST_F(TailTest, AFullQueueHoldsTheFollowerBackWithoutLosingLines) {
  // Room for a handful of records only.
  queue = std::make_unique<OutboundQueue>(400 + 4 * LogMessage::kOverhead);
  sink = queue.get();
  std::string a = File("a.log");
  Follow({{a, "s", ""}});
  Settle();
  std::string bytes;
  Texts_ want;
  for (int i = 0; i < 300; ++i) {
    want.push_back("line " + std::to_string(i));
    bytes += want.back() + "\n";
  }
  AppendFile(a, bytes);
  ASSERT_TRUE(WaitFor([&] { return queue->waitingBytes() > 300; }));
  // The files loop is not blocked while the worker waits for room.
  EXPECT_TRUE(loop.Call([] { return true; }));
  EXPECT_EQ(Texts(want.size()), want);
}

TEST_F(TailTest, AChunkOfShortLinesGoesInInPiecesThatFitTheBound) {
  // One write of many short lines: a single read chunk holds far more
  // records than the bound has room for, even in an empty queue.
  constexpr size_t kBound = 65536;
  config.MaxQueueBytes = kBound;
  options.maxRetry = std::chrono::milliseconds(10);
  queue = std::make_unique<OutboundQueue>(kBound);
  sink = queue.get();
  std::string a = File("a.log");
  Follow({{a, "s", ""}});
  Settle();
  constexpr int kLines = 8000;
  std::string bytes;
  for (int i = 0; i < kLines; ++i) bytes += std::to_string(i) + "\n";
  AppendFile(a, bytes);
  size_t oneRecord = LogMessage{"1765880000", config.AwsInstanceId, config.Hostname, "7999", "s"}
                         .ByteSize() + 16;
  size_t most = 0;
  ASSERT_TRUE(WaitFor([&] {
    most = std::max(most, queue->waitingBytes());
    Take();
    return taken.size() >= static_cast<size_t>(kLines);
  }));
  EXPECT_LE(most, kBound + oneRecord);
  ASSERT_EQ(taken.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(taken[i].Message, std::to_string(i));
}

TEST_F(TailTest, ACopytruncateWhileTheQueueIsFullIsNoticed) {
  // The follower holds records it cannot queue; meanwhile the file is
  // copied away and truncated, and the writer goes on past the old read
  // position. The new content must still be read from its first byte.
  queue = std::make_unique<OutboundQueue>(400 + 4 * LogMessage::kOverhead);
  sink = queue.get();
  std::string a = File("a.log");
  Follow({{a, "s", ""}});
  Settle();
  std::string before, after;
  Texts_ want;
  for (int i = 0; i < 100; ++i) {
    want.push_back("old " + std::to_string(i));
    before += want.back() + "\n";
  }
  for (int i = 0; i < 200; ++i) after += "new line " + std::to_string(i) + "\n";
  AppendFile(a, before);
  ASSERT_TRUE(WaitFor([&] { return queue->waitingBytes() > 300; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(0, ::truncate(a.c_str(), 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  AppendFile(a, after);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // polls pass too
  for (int i = 0; i < 200; ++i) want.push_back("new line " + std::to_string(i));
  EXPECT_EQ(Texts(want.size()), want);
}

TEST_F(TailTest, StopQueuesWhatWasReadAndEndsEveryWorker) {
  // Long enough that nothing but the stop hands over the pending pieces.
  options.timing.pollPeriod = std::chrono::minutes(1);
  options.timing.groupWait = std::chrono::minutes(1);
  std::string plain = File("plain.log");
  std::string grouped = File("grouped.log");
  Follow({{plain, "p", ""}, {grouped, "g", "^START"}});
  Settle();
  AppendFile(plain, "whole\nhalf a line");
  // "START 0" comes out once "START 1" is read: both files have then been
  // read, and only their pending pieces are left for the stop.
  AppendFile(grouped, "START 0\nSTART 1\ncont\n");
  ASSERT_TRUE(WaitFor([&] {
    Take();
    return taken.size() == 2;
  }));
  queue->Stop();
  source->Stop();
  Take();
  Texts_ got;
  for (auto& m : taken) got.push_back(m.Message);
  ASSERT_EQ(got.size(), 4u);
  std::sort(got.begin(), got.begin() + 2);  // the two files are read in either order
  EXPECT_EQ(got, (Texts_{"START 0", "whole", "half a line", "START 1\ncont"}));
  EXPECT_EQ(registry.Removed(plain), 1);
  EXPECT_EQ(registry.Removed(grouped), 1);
}

TEST_F(TailTest, StopAfterTheFilesLoopHasStoppedStillReturns) {
  std::string path = File("app.log");
  Follow({{path, "s", ""}});
  Settle();
  loop.Stop();
  source->Stop();
  EXPECT_EQ(registry.Removed(path), 1);
}

}  // namespace
}  // namespace qcla::testing
