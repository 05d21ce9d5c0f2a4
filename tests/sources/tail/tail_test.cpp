#include "sources/tail/tail_files.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>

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
  std::string log = Log();
  EXPECT_NE(log.find("Forwarding log file: " + path), std::string::npos) << log;
  EXPECT_NE(log.find("Forwarding log message: first\n"), std::string::npos) << log;
}

TEST_F(TailTest, TheHandshakeFilterDropsOnlyTheFixedAddress) {
  std::string path = File("nginx.log");
  Follow({{path, "s", ""}});
  Settle();
  struct Case {
    std::string line;
    bool forwarded;
  } cases[] = {
      {std::string("2026/01/01 [info] 12#0: *3 ") + std::string(kSslHandshakeFilter) +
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

 private:
  std::string refused;
  sys::FileSystem& real = sys::RealFileSystem();
};

TEST_F(TailTest, MissingAndUnopenableFilesAreLoggedAndNotFollowed) {
  std::string missing = dir / "missing.log";
  std::string locked = File("locked.log");
  std::string good = File("good.log");
  RefusingFileSystem fs(locked);
  options.fs = &fs;
  Follow({{missing, "a", ""}, {locked, "b", ""}, {good, "c", ""}});
  Settle();
  WriteFile(missing, "");  // created a moment later: still not followed
  AppendFile(missing, "m\n");
  AppendFile(locked, "l\n");
  AppendFile(good, "g\n");
  EXPECT_EQ(Texts(1), Texts_{"g"});
  std::string log = Log();
  EXPECT_NE(log.find("CRITICAL  "), std::string::npos) << log;
  EXPECT_NE(log.find("File does not exist: " + missing + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Forwarding log file: " + missing), std::string::npos) << log;
  EXPECT_NE(log.find("Forwarding log file: " + locked + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("open " + locked + ": Permission denied\n"), std::string::npos) << log;
  // Every way out of a worker removes its path from the registry.
  EXPECT_EQ(registry.Removed(locked), 1);
  EXPECT_EQ(registry.Removed(missing), 0);
  source->Stop();
  EXPECT_EQ(registry.Removed(good), 1);
}

TEST_F(TailTest, AFollowerEndingWithAnErrorIsLoggedOnce) {
  std::string path = File("app.log");
  Follow({{path, "s", ""}});
  Settle();
  AppendFile(path, "before\n");
  Texts(1);
  ASSERT_EQ(0, rename(path.c_str(), (dir / "app.log.1").c_str()));
  ASSERT_TRUE(WaitFor([&] { return registry.Removed(path) == 1; }));
  std::string log = Log();
  std::string line = "open " + path + ": No such file or directory\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  WriteFile(path, "after\n");  // too late: the worker has ended
  AppendFile(path, "more\n");
  EXPECT_FALSE(WaitFor([&] { return !Take().empty(); }, std::chrono::milliseconds(800)));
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
