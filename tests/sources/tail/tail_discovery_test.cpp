// Files that appear after the start, files gone for longer than the re-open
// wait, and wildcard paths, with the real file system and real inotify.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/no_inotify.h"
#include "tail_fixture.h"

namespace qcla::testing {
namespace {

using Texts_ = std::vector<std::string>;
using namespace std::chrono_literals;

class TailDiscoveryTest : public TailFixture {
 protected:
  // Patterns look in logs/, away from the agent log in the same temp dir.
  void SetUp() override {
    TailFixture::SetUp();
    std::filesystem::create_directory(dir / "logs");
  }
  // The texts taken so far, sorted: lines of several files come in any
  // order between the files.
  Texts_ Sorted(size_t n) {
    Texts_ t = Texts(n);
    std::sort(t.begin(), t.end());
    return t;
  }
  size_t Count(const std::string& log, const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
};

TEST_F(TailDiscoveryTest, ALateFileIsFoundByInotifyAndReadFromItsFirstByte) {
  // Far longer than the test: only inotify can find the file in time.
  options.timing.pollPeriod = 10min;
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"parent exists", dir / "late.log"},
      {"parents created later", dir / "sub/deeper/late.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taken.clear();
    Follow({{c.path, "s", ""}});
    Settle();
    EXPECT_NE(Log().find("File does not exist: " + c.path + "\n"), std::string::npos);
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    WriteFile(c.path, "written before it was found\n");
    ASSERT_EQ(Texts(1), Texts_{"written before it was found"}) << Log();
    AppendFile(c.path, "written after\n");
    EXPECT_EQ(Texts(2), (Texts_{"written before it was found", "written after"}));
    EXPECT_NE(Log().find("Forwarding log file: " + c.path + "\n"), std::string::npos);
    source->Stop();
    source.reset();
  }
}

// The real file system, where a writer creates `path` right after the agent
// looked for it in its directory (and found nothing) and before the agent
// watches that directory: no inotify event will ever tell of it.
class CreatedAfterTheLookFileSystem final : public sys::FileSystem {
 public:
  CreatedAfterTheLookFileSystem(std::string path, std::string content)
      : path(std::move(path)), content(std::move(content)) {}
  Result<sys::FileStatus> Stat(const std::string& p) override {
    auto st = real.Stat(p);
    if (p == path && !st && !created &&
        real.Exists(std::filesystem::path(path).parent_path().string())) {
      WriteFile(path, content);
      created = true;
    }
    return st;
  }
  Result<std::unique_ptr<sys::File>> Open(const std::string& p) override { return real.Open(p); }
  bool Exists(const std::string& p) override { return real.Exists(p); }
  Result<std::vector<std::string>> List(const std::string& p) override { return real.List(p); }
  std::atomic<bool> created{false};

 private:
  std::string path;
  std::string content;
  sys::FileSystem& real = sys::RealFileSystem();
};

TEST_F(TailDiscoveryTest, AFileMadeBetweenTheLookAndTheWatchIsFound) {
  options.timing.pollPeriod = 10min;  // only a look after the watch can find it
  const std::string path = dir / "sub/late.log";
  CreatedAfterTheLookFileSystem fs(path, "made before the watch\n");
  options.fs = &fs;
  Follow({{path, "s", ""}});
  Settle();
  std::filesystem::create_directory(dir / "sub");
  ASSERT_TRUE(WaitFor([&] { return fs.created.load(); }));
  EXPECT_EQ(Texts(1), Texts_{"made before the watch"}) << Log();
}

TEST_F(TailDiscoveryTest, AFileGoneForSixSecondsIsFollowedAgainWhenRecreated) {
  options.timing.reopenDelay = 2s;
  std::string path = File("app.log");
  std::string moved = dir / "app.log.1";
  Follow({{path, "s", ""}});
  Settle();
  AppendFile(path, "before\n");
  ASSERT_EQ(Texts(1), Texts_{"before"});
  ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
  AppendFile(moved, "late in the old file\n");  // read before the old file is let go
  std::this_thread::sleep_for(6s);
  std::string error = "open " + path + ": No such file or directory\n";
  std::string log = Log();
  EXPECT_EQ(Count(log, error), 1u) << log;
  EXPECT_EQ(registry.Removed(path), 1);
  WriteFile(path, "after\n");
  AppendFile(path, "more\n");
  AppendFile(moved, "not read: let go\n");
  EXPECT_EQ(Texts(4), (Texts_{"before", "late in the old file", "after", "more"}));
  EXPECT_EQ(Count(Log(), "Forwarding log file: " + path + "\n"), 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Take().empty());
}

TEST_F(TailDiscoveryTest, APatternFollowsWhatMatchesNowAndLaterAndLetsGoWhatIsRenamedAway) {
  std::string a = File("logs/a.log", "old a\n");
  std::string b = File("logs/b.log", "old b\n");
  std::string notes = File("logs/notes.txt");
  std::filesystem::create_directory(dir / "logs/d.log");  // a directory: no file
  std::string pattern = dir.path() + "/logs/*.log";
  std::string later = dir.path() + "/logs/none/*.log";
  Follow({{pattern, "s", ""}, {later, "n", ""}});
  Settle();
  std::string log = Log();
  EXPECT_NE(log.find("Forwarding log file: " + a + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Forwarding log file: " + b + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Forwarding log file: " + notes), std::string::npos) << log;
  EXPECT_EQ(log.find("d.log"), std::string::npos) << log;
  EXPECT_NE(log.find("No file matches " + later + " yet\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;

  AppendFile(a, "a1\n");          // present at start: from its end
  AppendFile(notes, "n1\n");      // does not match
  WriteFile(dir / "logs/c.log", "c0\n");  // appears later: from its first byte
  AppendFile(b, "b1\n");
  ASSERT_EQ(0, rename(b.c_str(), (dir / "logs/b.old").c_str()));  // stops matching
  AppendFile(dir / "logs/b.old", "b2\n");  // before it is let go: still read
  std::filesystem::create_directory(dir / "logs/none");
  WriteFile(dir / "logs/none/x.log", "x0\n");
  EXPECT_EQ(Sorted(5), (Texts_{"a1", "b1", "b2", "c0", "x0"}));
  for (auto& m : taken) EXPECT_EQ(m.StreamUuid, m.Message == "x0" ? "n" : "s") << m.Message;

  // Once let go, the renamed file is not read any more, and no ERROR says so.
  ASSERT_TRUE(WaitFor([&] { return registry.Removed(b) == 1; }));
  AppendFile(dir / "logs/b.old", "b3\n");
  AppendFile(a, "a2\n");
  EXPECT_EQ(Sorted(6), (Texts_{"a1", "a2", "b1", "b2", "c0", "x0"}));
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST_F(TailDiscoveryTest, AFileWhoseDirectoryIsRenamedIsFollowedOnUnderItsNewName) {
  // Long checks: only the directory's watch can tell in time.
  options.timing.pollPeriod = 10min;
  std::filesystem::create_directories(dir / "logs/a");
  std::filesystem::create_directories(dir / "logs/r");
  std::string moving = File("logs/a/app.log");
  std::string rotated = File("logs/r/app.log");
  std::string pattern = dir.path() + "/logs/*/app.log*";
  Follow({{pattern, "s", ""}});
  Settle();
  AppendFile(moving, "m1\n");
  AppendFile(rotated, "r1\n");
  ASSERT_EQ(Sorted(2), (Texts_{"m1", "r1"}));

  // The writer goes on in the renamed directory; the rotated file's writer
  // moves on to a new file at the old path.
  ASSERT_EQ(0, rename((dir / "logs/a").c_str(), (dir / "logs/b").c_str()));
  std::string moved = dir / "logs/b/app.log";
  AppendFile(moved, "m2\n");
  ASSERT_EQ(0, rename(rotated.c_str(), (rotated + ".1").c_str()));
  WriteFile(rotated, "r2\n");
  ASSERT_TRUE(WaitFor([&] { return Log().find("Forwarding log file: " + moved + "\n") != std::string::npos; }))
      << Log();
  AppendFile(moved, "m3\n");
  AppendFile(rotated, "r3\n");
  EXPECT_EQ(Sorted(6), (Texts_{"m1", "m2", "m3", "r1", "r2", "r3"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Take().empty());  // nothing read twice, the rotated copy included
  auto followed = loop.Call([&] { return source->Followed(); });
  std::set<std::string> paths;
  for (auto& f : followed) paths.insert(f.path);
  EXPECT_EQ(paths, (std::set<std::string>{moved, rotated})) << Log();
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST_F(TailDiscoveryTest, AFileMatchedSeveralTimesIsFollowedOncePerStream) {
  std::string app = File("logs/app.log");
  Follow({{dir.path() + "/logs/*.log", "s", ""},
          {dir.path() + "/logs/app.*", "s", ""},
          {app, "s", ""},
          {app, "other", ""}});
  Settle();
  AppendFile(app, "one\n");
  Texts(2);
  std::this_thread::sleep_for(300ms);
  Take();
  ASSERT_EQ(taken.size(), 2u);
  std::set<std::string> streams{taken[0].StreamUuid, taken[1].StreamUuid};
  EXPECT_EQ(streams, (std::set<std::string>{"s", "other"}));
}

TEST_F(TailDiscoveryTest, APatternFollowsAtMostTheCap) {
  options.maxFilesPerPattern = 3;
  for (int i = 0; i < 5; ++i) File("logs/f" + std::to_string(i) + ".log");
  std::string pattern = dir.path() + "/logs/f*.log";
  Follow({{pattern, "s", ""}});
  Settle();
  for (int i = 0; i < 5; ++i) AppendFile(dir / ("logs/f" + std::to_string(i) + ".log"), "line " + std::to_string(i) + "\n");
  EXPECT_EQ(Sorted(3), (Texts_{"line 0", "line 1", "line 2"}));
  std::this_thread::sleep_for(700ms);  // periodic checks pass: still three
  EXPECT_TRUE(Take().empty());
  std::string log = Log();
  EXPECT_NE(log.find("WARNING  "), std::string::npos) << log;
  EXPECT_EQ(Count(log, pattern + " matches more than 3 files: only 3 are followed\n"), 1u) << log;
}

TEST_F(TailDiscoveryTest, TheCapCountsFilesNotTheDirectoriesWalkedToThem) {
  // Only the last of five directories holds a file: a cap of 2 files
  // still reaches it. The directory bound, far above, stops the walk.
  options.maxFilesPerPattern = 2;
  for (int i = 0; i < 5; ++i) std::filesystem::create_directories(dir / ("logs/d" + std::to_string(i)));
  std::string last = File("logs/d4/app.log");
  std::string pattern = dir.path() + "/logs/*/app.log";
  Follow({{pattern, "s", ""}});
  Settle();
  AppendFile(last, "in the fifth directory\n");
  EXPECT_EQ(Texts(1), Texts_{"in the fifth directory"}) << Log();
  EXPECT_EQ(Log().find("WARNING  "), std::string::npos) << Log();
  source->Stop();
  source.reset();

  options.maxDirectoriesPerPattern = 3;
  Follow({{pattern, "s", ""}});
  Settle();
  std::string log = Log();
  EXPECT_EQ(Count(log, pattern + " reaches more than 3 directories: only the first 3 are looked in\n"), 1u)
      << log;
}

TEST_F(TailDiscoveryTest, AnEscapedWildcardInAPlainPathNamesTheFileItSpells) {
  std::string star = File("logs/x*y.log");
  std::string bracket = File("logs/[b].log");
  std::string starPath = dir.path() + "/logs/x\\*y.log";
  std::string bracketPath = dir.path() + "/logs/\\[b\\].log";
  Follow({{starPath, "s", ""}, {bracketPath, "s", ""}});
  Settle();
  AppendFile(star, "star\n");
  AppendFile(bracket, "bracket\n");
  EXPECT_EQ(Sorted(2), (Texts_{"bracket", "star"})) << Log();
  std::string log = Log();
  EXPECT_EQ(log.find("File does not exist"), std::string::npos) << log;
  EXPECT_NE(log.find("Forwarding log file: " + star + "\n"), std::string::npos) << log;
}

TEST_F(TailDiscoveryTest, AWatchThatCannotBeAddedIsSaidOnceAndTriedAgainAtEachCheck) {
  std::string path = File("logs/app.log");
  std::atomic<bool> limitReached{true};
  loop.Call([&] {
    loop.inotify().SetAddWatchFaultForTest(
        [&, path](const std::string& p) { return p == path && limitReached ? ENOSPC : 0; });
  });
  Follow({{path, "s", ""}});
  Settle();
  auto polled = [&] {
    return loop.Call([&] {
      auto files = source->Followed();
      return files.size() == 1 && files[0].polled;
    });
  };
  EXPECT_TRUE(polled());
  AppendFile(path, "found by the check\n");
  EXPECT_EQ(Texts(1), Texts_{"found by the check"});
  std::this_thread::sleep_for(700ms);  // more checks, each failing again
  std::string warning = "inotify_add_watch " + path +
                        ": No space left on device; " + path + " is checked every 10 seconds\n";
  std::string log = Log();
  EXPECT_EQ(Count(log, warning), 1u) << log;
  size_t at = log.find(warning);
  EXPECT_GT(log.rfind("WARNING  ", at) + 1, log.rfind('\n', at) + 1) << log;

  // Room again: the next check adds the watch, and inotify alone finds changes.
  limitReached = false;
  ASSERT_TRUE(WaitFor([&] { return !polled(); }));
  AppendFile(path, "found by inotify\n");
  EXPECT_EQ(Texts(2).back(), "found by inotify");
}

TEST_F(TailDiscoveryTest, WithoutAnInotifyInstanceThePeriodicChecksFindEverything) {
  // The user's inotify instances are used up when the loop starts: the
  // rest of the agent runs on.
  files::FilesLoop bare;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));  // the loop thread reads as "nobody"
  Status started = StartWithoutInotify(bare);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(bare.Call([&] { return bare.inotifyOrNull(); }), nullptr);
  EXPECT_NE(Log().find("CRITICAL  "), std::string::npos);
  EXPECT_NE(Log().find("Unable to watch files for changes: inotify_init1: Too many open files; "
                       "followed files are checked every 10 seconds\n"),
            std::string::npos)
      << Log();

  std::string present = File("logs/present.log");
  std::string late = dir / "logs/late.log";
  config.Files = {{present, "s", ""}, {late, "s", ""}};
  auto tail = tailFiles(config, *sink, registry, bare, options);
  AppendFile(present, "p1\n");
  WriteFile(late, "l1\n");
  EXPECT_EQ(Sorted(2), (Texts_{"l1", "p1"}));
  ASSERT_EQ(0, rename(present.c_str(), (dir / "logs/present.log.1").c_str()));
  WriteFile(present, "p2\n");
  EXPECT_EQ(Sorted(3), (Texts_{"l1", "p1", "p2"}));
  tail->Stop();
  bare.Stop();
}

}  // namespace
}  // namespace qcla::testing
