// The tail workers at a start with the positions a last run saved, and at a
// stop whose positions a spool keeps: which bytes of each file are read,
// and which position is queued with them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "sys/file_identity.h"
#include "tail_fixture.h"

namespace qcla::testing {
namespace {

using namespace std::chrono_literals;
using Texts_ = std::vector<std::string>;

// Passes everything on to the queue and keeps the last position accepted
// for each path, as the spool would save it.
class PositionSink final : public RecordSink {
 public:
  explicit PositionSink(RecordSink& next) : next(next) {}
  bool Append(LogMessage m) override { return next.Append(std::move(m)); }
  bool TryAppend(LogMessage&& m) override { return next.TryAppend(std::move(m)); }
  bool closing() const override { return next.closing(); }
  Admission AppendBatch(std::vector<LogMessage>& records, const SourcePosition* position,
                        bool wait) override {
    Admission a = next.AppendBatch(records, position, wait);
    if (a == Admission::kAccepted && position) {
      if (auto* f = std::get_if<FilePosition>(position)) {
        std::lock_guard l(mu);
        last[f->path] = *f;
      }
    }
    return a;
  }
  std::optional<FilePosition> Last(const std::string& path) {
    std::lock_guard l(mu);
    auto it = last.find(path);
    return it == last.end() ? std::nullopt : std::optional<FilePosition>(it->second);
  }

 private:
  RecordSink& next;
  std::mutex mu;
  std::map<std::string, FilePosition> last;
};

class TailResumeTest : public TailFixture {
 protected:
  void SetUp() override {
    TailFixture::SetUp();
    sink = &positions;
  }
  // The position a run would have saved for `path` at `offset`.
  static FilePosition Saved(const std::string& stream, const std::string& path, uint64_t offset) {
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    auto id = sys::IdentifyFile(fd, path);
    ::close(fd);
    EXPECT_TRUE(id.has_value());
    return FilePosition{stream, path, id.value_or(FileIdentity{}), offset};
  }
  std::vector<std::string> Sorted(size_t n) {
    auto t = Texts(n);
    std::sort(t.begin(), t.end());
    return t;
  }

  PositionSink positions{*queue};
};

// A file that a pattern matches at start resumes as a named one does: its
// saved file, renamed while no agent ran, is read from the saved offset,
// then the new file. A rotated name that the pattern also matches is not
// followed on its own, now or at a later check.
TEST_F(TailResumeTest, AMatchedFileResumesInItsRenamedFile) {
  for (const char* pattern : {"*.log", "app*"}) {
    SCOPED_TRACE(pattern);
    TempDir d;
    const std::string path = d / "app.log";
    WriteFile(path, "old-0\nold-1\nold-2\nold-3\n");
    options.resume = {Saved("s", path, 12)};
    ASSERT_EQ(0, std::rename(path.c_str(), (d / "app.log.1").c_str()));
    AppendFile(d / "app.log.1", "old-4\n");
    WriteFile(path, "new-0\n");
    Follow({{d / pattern, "s", ""}});
    EXPECT_EQ(Texts(4), (Texts_{"old-2", "old-3", "old-4", "new-0"})) << Log();
    AppendFile(path, "new-1\n");
    EXPECT_EQ(Texts(5).back(), "new-1");
    std::this_thread::sleep_for(2 * options.timing.pollPeriod);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(Log().find("Forwarding log file: " + d / "app.log.1"), std::string::npos);
    source->Stop();
    source.reset();
    taken.clear();
  }
}

// With the state of a last run: a file that no saved position covers and
// that was written since that run appeared while no agent ran, so it is
// read from its first byte, named or matched. One unchanged since is
// followed from its end, and saves that position although no line of it is
// read, so that the next start knows it was followed.
TEST_F(TailResumeTest, AFileWrittenSinceTheLastRunIsReadFromItsFirstByte) {
  options.positionsSaved = true;
  std::filesystem::create_directory(dir / "logs");
  const std::string old = File("logs/old.log", "before the last run\n");
  const timespec longAgo[2] = {{::time(nullptr) - 1000, 0}, {::time(nullptr) - 1000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, old.c_str(), longAgo, 0));
  options.earlierRun = timespec{::time(nullptr) - 500, 0};
  File("logs/new.log", "while stopped\n");
  const std::string named = File("named.txt", "named, while stopped\n");
  Follow({{dir / "logs/*.log", "s", ""}, {named, "s", ""}});
  EXPECT_EQ(Sorted(2), (Texts_{"named, while stopped", "while stopped"})) << Log();
  ASSERT_TRUE(WaitFor([&] { return positions.Last(old).has_value(); }));
  EXPECT_EQ(positions.Last(old)->offset, 20u);
  EXPECT_EQ(positions.Last(old)->identity, Saved("s", old, 0).identity);
  AppendFile(old, "after\n");
  EXPECT_EQ(Texts(3).back(), "after");
}

// A stop leaves an unfinished last line and an open group unsent when the
// positions are saved: the position stays at their first byte, and the
// next start reads them whole. In memory only they are sent at the stop.
TEST_F(TailResumeTest, AStopLeavesTheUnfinishedLineAndGroupToTheNextStart) {
  for (bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "positions saved" : "memory only");
    options.positionsSaved = saved;
    TempDir d;
    const std::string lines = d / "lines.log", groups = d / "groups.log";
    WriteFile(lines, "");
    WriteFile(groups, "");
    Follow({{lines, "s", ""}, {groups, "s", "^START"}});
    Settle();
    AppendFile(lines, "one\nunfin");
    AppendFile(groups, "START 1\n  a\nSTART 2\n  b\n");
    EXPECT_EQ(Sorted(2), (Texts_{"START 1\na", "one"}));
    source->Stop();
    Take();
    if (saved) {
      EXPECT_EQ(taken.size(), 2u);
      EXPECT_EQ(positions.Last(lines)->offset, 4u);
      EXPECT_EQ(positions.Last(groups)->offset, 12u);
    } else {
      EXPECT_EQ(Sorted(4), (Texts_{"START 1\na", "START 2\nb", "one", "unfin"}));
    }
    source.reset();
    taken.clear();
  }
}

}  // namespace
}  // namespace qcla::testing
