// The report directory watcher on real files and directories, with the
// shared files loop and a real outbound queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <filesystem>

#include "core/record_limit.h"
#include "logging/logger.h"
#include "text/path.h"
#include "sources/report_directory/report_directory_watcher.h"
#include "support/fixtures.h"
#include "support/no_inotify.h"
#include "support/take_all.h"

namespace qcla::report_directory {
namespace {

using qcla::testing::AppendFile;
using qcla::testing::ReadFile;
using qcla::testing::TempDir;
using qcla::testing::WaitFor;
using qcla::testing::WriteFile;

TEST(ReportDirectoryPathTest, Normalize) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"/var/reports/", "/var/reports"}, {"/var//reports", "/var/reports"}, {"/var/./reports/.", "/var/reports"},
      {"/var/x/../reports", "/var/reports"}, {"/../var", "/var"},        {"/", "/"},
      {"reports/", "reports"},            {"./reports", "reports"},       {"../up/./x/..", "../up"},
      {"a/../..", ".."},                  {"", "."},                      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(text::CleanPath(c.input), c.want) << c.input;
}

// The queue, counting how its records arrive: the watcher hands each file,
// or each chunk of a directory read whole, over in one batch.
class CountingSink final : public RecordSink {
 public:
  explicit CountingSink(OutboundQueue& q) : queue(q) {}
  bool Append(LogMessage message) override {
    ++appends;
    return queue.Append(std::move(message));
  }
  bool TryAppend(LogMessage&& message) override {
    ++appends;
    return queue.TryAppend(std::move(message));
  }
  bool closing() const override { return queue.closing(); }
  Admission AppendBatch(std::vector<LogMessage>& records, const SourcePosition* position,
                        bool wait) override {
    ++batches;
    return queue.AppendBatch(records, position, wait);
  }
  OutboundQueue& queue;
  std::atomic<int> appends{0};
  std::atomic<int> batches{0};
};

class ReportDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.Start();
    logPath = logDir / "agent.log";
    WriteFile(logPath, "");
    logging::ResetForTest();
    ASSERT_TRUE(logging::ApplyLevelSpec("<root>=TRACE").ok());
    ASSERT_TRUE(logging::SwitchToFile(logPath.c_str()).ok());
    config.AwsInstanceId = "i-42";
    config.Hostname = "reports-host";
  }
  void TearDown() override {
    // A reader waiting for room in a queue that nobody takes from any more
    // (a test that overflows the kernel's queue can fill it) gives up, as
    // the agent's readers do once delivery's final flush is over.
    queue.Finish();
    if (watcher) watcher->Stop();
    loop.Stop();
    logging::ResetForTest();
  }

  void Monitor() { watcher = monitorReportDirectories(config, sink, loop); }

  // Waits until `n` records are queued, then takes them all.
  std::vector<LogMessage> Take(size_t n) {
    EXPECT_TRUE(WaitFor([&] { return queue.size() >= n; })) << "queued " << queue.size();
    return testing::TakeAll(queue);
  }

  std::string Log() { return ReadFile(logPath); }

  TempDir dir;      // the watched directory
  TempDir outside;  // a place outside it
  TempDir logDir;
  std::string logPath;
  Config config;
  files::FilesLoop loop;
  OutboundQueue queue;
  CountingSink sink{queue};
  std::unique_ptr<Source> watcher;
  std::vector<std::string> taken;
};

TEST_F(ReportDirectoryTest, WrittenFileIsForwardedWholeAndTrimmed) {
  config.ReportDirectories = {{dir.path(), "stream-1"}};
  Monitor();
  WriteFile(dir / "report.txt", "hello\n");
  auto records = Take(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, "hello");
  EXPECT_EQ(records[0].StreamUuid, "stream-1");
  EXPECT_EQ(records[0].InstanceId, "i-42");
  EXPECT_EQ(records[0].Hostname, "reports-host");
  std::string log = Log();
  EXPECT_NE(log.find("Watching report directory: " + dir.path()), std::string::npos);
  EXPECT_NE(log.find("Forwarding report file: " + dir.path() + "/report.txt\n"), std::string::npos);

  // Modified again after it was handled: the whole content is sent again.
  AppendFile(dir / "report.txt", "\xc2\xa0world \xe2\x80\x83");
  records = Take(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, "hello\n\xc2\xa0world");
}

TEST_F(ReportDirectoryTest, OnlyContentWritesOfRegularFilesDirectlyInsideAreForwarded) {
  config.ReportDirectories = {{dir.path(), "s"}};
  Monitor();
  // None of these is forwarded, none logs anything.
  int fd = ::open((dir / "created").c_str(), O_CREAT | O_WRONLY, 0644);  // created empty
  ::close(fd);
  WriteFile(outside / "moved", "moved in");
  ASSERT_EQ(std::rename((outside / "moved").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "moved").c_str(), nullptr, 0), 0);  // touch
  ASSERT_EQ(::chmod((dir / "moved").c_str(), 0600), 0);
  ASSERT_EQ(::truncate((dir / "moved").c_str(), 0), 0);  // modified, but zero bytes to read
  ASSERT_EQ(::unlink((dir / "moved").c_str()), 0);
  WriteFile(dir / "notes.swp", "swap");
  WriteFile(dir / ".notes.txt.swp", "swap");
  WriteFile(dir / "backupswp", "swap");
  std::filesystem::create_directory(dir / "sub");
  WriteFile(dir / "sub/inner", "inner");
  ::mkfifo((dir / "fifo").c_str(), 0644);
  // Then two that are: the last one proves every earlier notification was handled.
  WriteFile(dir / "ab", "two-letter name");
  WriteFile(dir / "sentinel", "done");
  auto records = Take(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Message, "two-letter name");
  EXPECT_EQ(records[1].Message, "done");
  std::string log = Log();
  EXPECT_EQ(log.find("is empty"), std::string::npos);
  EXPECT_EQ(log.find("swp"), std::string::npos);
  EXPECT_EQ(log.find("inner"), std::string::npos);
}

TEST_F(ReportDirectoryTest, WhiteSpaceOnlyFileIsReportedNotQueued) {
  config.ReportDirectories = {{dir.path(), "s"}};
  Monitor();
  WriteFile(dir / "blank", "   ");
  WriteFile(dir / "sentinel", "x");
  auto records = Take(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, "x");
  EXPECT_NE(Log().find("File: blank is empty, bytes: 3\n"), std::string::npos);
}

TEST_F(ReportDirectoryTest, ConfiguredPathsAndTheirSpelling) {
  std::filesystem::create_directory(dir / "plain");
  WriteFile(dir / "single.txt", "");
  config.ReportDirectories = {
      {dir.path() + "/missing", "m"},
      {dir.path() + "//plain/./", "p"},  // logged as configured, watched normalized
      {dir.path() + "/plain/../single.txt", "f"},  // a regular file is watched as well
  };
  Monitor();
  WriteFile(dir / "plain/r", "in plain");
  auto records = Take(1);
  // Appended, not rewritten: truncating the existing file would be a
  // modification of its own, and a second whole read may see "single" too.
  AppendFile(dir / "single.txt", "single");
  auto more = Take(1);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(records[0].StreamUuid, "p");
  EXPECT_EQ(more[0].Message, "single");
  EXPECT_EQ(more[0].StreamUuid, "f");
  std::string log = Log();
  EXPECT_NE(log.find("CRITICAL  "), std::string::npos);
  EXPECT_NE(log.find("Report directory does not exist: " + dir.path() + "/missing\n"), std::string::npos);
  EXPECT_NE(log.find("Watching report directory: " + dir.path() + "//plain/./\n"), std::string::npos);
  EXPECT_NE(log.find("Forwarding report file: " + dir.path() + "/plain/r\n"), std::string::npos);
  EXPECT_NE(log.find("Forwarding report file: " + dir.path() + "/single.txt\n"), std::string::npos);
}

TEST_F(ReportDirectoryTest, NothingConfiguredWatchesAndLogsNothing) {
  Monitor();
  EXPECT_EQ(watcher, nullptr);
  EXPECT_EQ(Log(), "");
}

TEST_F(ReportDirectoryTest, UnwatchablePathIsReportedAndOthersGoOn) {
  // A path whose lookup fails for another reason than a missing entry is
  // announced and attempted; the failed watch does not stop the next one.
  WriteFile(dir / "file", "x");
  config.ReportDirectories = {{dir.path() + "/file/below", "bad"}, {dir.path(), "good"}};
  Monitor();
  std::string log = Log();
  EXPECT_NE(log.find("Watching report directory: " + dir.path() + "/file/below\n"), std::string::npos);
  EXPECT_NE(log.find("Unable to watch report directory: inotify_add_watch " + dir.path() + "/file/below: "),
            std::string::npos);
  WriteFile(dir / "next", "still watched");
  auto records = Take(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].StreamUuid, "good");
}

TEST_F(ReportDirectoryTest, DeletedDirectoryEndsQuietlyAndStopReturns) {
  std::filesystem::create_directory(dir / "gone");
  config.ReportDirectories = {{dir / "gone", "g"}, {dir.path(), "d"}};
  Monitor();
  std::filesystem::remove_all(dir / "gone");
  WriteFile(dir / "after", "after");
  auto records = Take(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].StreamUuid, "d");
  EXPECT_EQ(Log().find("error"), std::string::npos);
  watcher->Stop();
  WriteFile(dir / "late", "late");
  EXPECT_FALSE(WaitFor([&] { return queue.size() > 0; }, std::chrono::milliseconds(300)));
}

// A report's size is never trusted: a sparse file of a tebibyte is read up
// to the record bound, and a cut never splits a character.
TEST_F(ReportDirectoryTest, LargeFilesAreCutAtTheBoundOnACharacter) {
  config.ReportDirectories = {{dir.path(), "s"}};
  Monitor();
  {
    int fd = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 40), 0) << std::strerror(errno);
    ::close(fd);
  }
  auto records = Take(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message.size(), kMaxMessageBytes);
  EXPECT_EQ(records[0].Message, std::string(kMaxMessageBytes, '\0'));
  ASSERT_EQ(::unlink((dir / "sparse").c_str()), 0);

  // Three-byte characters: the bound (a power of two) falls inside one.
  std::string euros;
  while (euros.size() < kMaxMessageBytes + 30) euros += "\xe2\x82\xac";
  WriteFile(dir / "euros", euros);
  records = Take(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message.size(), kMaxMessageBytes / 3 * 3);
  EXPECT_EQ(records[0].Message, euros.substr(0, kMaxMessageBytes / 3 * 3));
  std::string log = Log();
  for (const char* name : {"/sparse", "/euros"}) {
    EXPECT_NE(log.find(" WARNING  "), std::string::npos);
    EXPECT_NE(log.find("Report directory: the file " + dir.path() + name + " is longer than 1048576 bytes"),
              std::string::npos) << log;
  }
}

// An entry swapped for a symbolic link or a named pipe between its
// notification and its read is not followed: the agent runs as root, and a
// link to a file the writer may not read must not forward that file.
TEST_F(ReportDirectoryTest, SwappedInLinksAndPipesAreNotRead) {
  config.ReportDirectories = {{dir.path(), "s"}};
  OutboundQueue tight(/*maxBytes=*/1);  // one record at a time
  auto reports = monitorReportDirectories(config, tight, loop);
  WriteFile(outside / "secret", "secret-content");
  WriteFile(dir / "a", "first");
  WriteFile(dir / "b", "second");  // its append waits for room
  ASSERT_TRUE(WaitFor([&] { return tight.size() == 1; }));
  WriteFile(dir / "c", "to be a link");
  WriteFile(dir / "d", "to be a pipe");
  ASSERT_EQ(::unlink((dir / "c").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "c").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "d").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "d").c_str(), 0644), 0);
  WriteFile(dir / "e", "sentinel");
  std::vector<std::string> got;
  ASSERT_TRUE(WaitFor([&] {
    for (auto& m : testing::TakeAll(tight)) got.push_back(m.Message);
    tight.Release(tight.waitingBytes());
    return !got.empty() && got.back() == "sentinel";
  }));
  reports->Stop();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "sentinel"}));
}

TEST_F(ReportDirectoryTest, ADirectoryThatAppearsLaterIsWatchedAndLookedForAgainWhenGone) {
  std::string late = dir / "late";
  config.ReportDirectories = {{late, "l"}};
  Monitor();
  EXPECT_NE(Log().find("Report directory does not exist: " + late + "\n"), std::string::npos);
  std::filesystem::create_directory(late);
  // Written at once: maybe before the watch is in place, then read by the
  // first look into the new directory (and possibly once more for its
  // notification).
  WriteFile(late + "/early", "early");
  auto records = Take(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& m : testing::TakeAll(queue)) records.push_back(m);
  ASSERT_LE(records.size(), 2u);
  for (auto& m : records) {
    EXPECT_EQ(m.Message, "early");
    EXPECT_EQ(m.StreamUuid, "l");
  }
  EXPECT_NE(Log().find("Watching report directory: " + late + "\n"), std::string::npos);
  WriteFile(late + "/next", "next");
  EXPECT_EQ(Take(1).at(0).Message, "next");

  std::filesystem::remove_all(late);
  std::filesystem::create_directory(late);
  WriteFile(late + "/again", "again");
  records = Take(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& m : testing::TakeAll(queue)) records.push_back(m);
  ASSERT_LE(records.size(), 2u);  // as above
  for (auto& m : records) EXPECT_EQ(m.Message, "again");
}

// A directory moved into place with its reports already written is read
// whole: its files go to the queue in one batch, not one append each.
TEST_F(ReportDirectoryTest, ADirectoryFoundWithItsFilesIsQueuedInOneBatch) {
  std::string late = dir / "late";
  config.ReportDirectories = {{late, "l"}};
  Monitor();
  std::filesystem::create_directory(outside / "ready");
  std::set<std::string> written;
  for (int i = 0; i < 20; ++i) {
    std::string name = "report-" + std::to_string(i);
    WriteFile(outside / ("ready/" + name), name);
    written.insert(name);
  }
  std::filesystem::rename(outside / "ready", late);
  std::set<std::string> got;
  for (auto& m : Take(20)) got.insert(m.Message);
  EXPECT_EQ(got, written);
  EXPECT_EQ(sink.batches, 1);
  EXPECT_EQ(sink.appends, 0);
}

TEST_F(ReportDirectoryTest, AWildcardPathWatchesEveryMatchingDirectory) {
  std::filesystem::create_directory(dir / "r-a");
  std::filesystem::create_directory(dir / "notes");
  WriteFile(dir / "r-file", "");  // a file: not a directory to watch
  config.ReportDirectories = {{dir.path() + "/r-*", "r"}, {dir.path() + "/none-*", "n"}};
  Monitor();
  std::string log = Log();
  EXPECT_NE(log.find("Watching report directory: " + dir.path() + "/r-a\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("r-file"), std::string::npos) << log;
  EXPECT_NE(log.find("No report directory matches " + dir.path() + "/none-* yet\n"), std::string::npos)
      << log;
  std::filesystem::create_directory(dir / "r-b");
  ASSERT_TRUE(WaitFor([&] { return Log().find("Watching report directory: " + dir.path() + "/r-b\n") != std::string::npos; }));
  WriteFile(dir / "notes/n", "not watched");
  WriteFile(dir / "r-a/x", "in a");
  WriteFile(dir / "r-b/y", "in b");
  auto records = Take(2);
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> got{records[0].Message, records[1].Message};
  EXPECT_EQ(got, (std::set<std::string>{"in a", "in b"}));
}

TEST_F(ReportDirectoryTest, LostNotificationsAreMadeUpByReadingTheDirectoryAgain) {
  config.ReportDirectories = {{dir.path(), "s"}};
  Monitor();
  WriteFile(dir / "x", "x");
  WriteFile(dir / "y", "y");
  Take(2);
  // Hold the files loop while the kernel's queue fills up and overflows;
  // the write to `lost` comes after that and its notification is lost.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  loop.Post([held] { held.wait(); });
  int limit = std::stoi(ReadFile("/proc/sys/fs/inotify/max_queued_events"));
  int x = ::open((dir / "x").c_str(), O_WRONLY | O_APPEND);
  int y = ::open((dir / "y").c_str(), O_WRONLY | O_APPEND);
  for (int i = 0; i < limit / 2 + 100; ++i) {  // alternating: the kernel merges none
    ASSERT_EQ(::write(x, "x", 1), 1);
    ASSERT_EQ(::write(y, "y", 1), 1);
  }
  ::close(x);
  ::close(y);
  WriteFile(dir / "lost", "lost notification");
  release.set_value();
  ASSERT_TRUE(WaitFor([&] {
    for (auto& m : testing::TakeAll(queue)) taken.push_back(m.Message);
    return std::count(taken.begin(), taken.end(), "lost notification") == 1;
  })) << Log().substr(0, 2000);
  EXPECT_NE(Log().find("Watch report directory error: inotify event queue overflowed\n"),
            std::string::npos);
}

TEST_F(ReportDirectoryTest, WithoutAnInotifyInstanceEachDirectoryIsReportedUnwatchable) {
  files::FilesLoop bare;
  Status started = qcla::testing::StartWithoutInotify(bare);
  ASSERT_TRUE(started.ok());
  config.ReportDirectories = {{dir.path(), "s"}};
  auto w = monitorReportDirectories(config, queue, bare);
  EXPECT_NE(Log().find("Unable to watch report directory: " + dir.path() + ": no inotify instance\n"),
            std::string::npos)
      << Log();
  w->Stop();
  bare.Stop();
}

}  // namespace
}  // namespace qcla::report_directory
