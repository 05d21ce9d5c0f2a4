// Wildcard paths and the passive Discovery on real directories: what a
// rescan finds, what it watches, and what it does not find twice.
#include "files/discovery.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace qcla::files {
namespace {

using qcla::testing::TempDir;
using qcla::testing::WriteFile;
using Paths = std::vector<std::string>;

TEST(PathPatternTest, SegmentsMatchAsTheShellDoes) {
  struct Case {
    std::string path;
    bool wild;
    std::string name;  // tried against the last segment
    bool matches;
  } cases[] = {
      {"/var/log/*.log", true, "app.log", true},
      {"/var/log/*.log", true, ".hidden.log", false},  // a leading dot is never a wildcard's
      {"/var/log/*.log", true, "app.log.1", false},
      {"/var/log/app-?.log", true, "app-1.log", true},
      {"/var/log/app-?.log", true, "app-10.log", false},
      {"/var/log/app-[0-9].log", true, "app-7.log", true},
      {"/var/log/app-[!0-9].log", true, "app-x.log", true},
      {"/var/log/app-[!0-9].log", true, "app-7.log", false},
      {"/var/log/\\*.log", false, "*.log", true},  // escaped: a plain name
      {"/var/log/\\*.log", false, "app.log", false},
      {"/var/log/app.log", false, "app.log", true},
      {"/var/*/app.log", true, "app.log", true},
  };
  for (const Case& c : cases) {
    PathPattern p(c.path);
    EXPECT_EQ(p.HasWildcards(), c.wild) << c.path;
    EXPECT_EQ(p.Matches(p.size() - 1, c.name), c.matches) << c.path << " " << c.name;
  }
  PathPattern split("//var/./log//*.log");
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split.root(), "/");
  EXPECT_EQ(split.Name(1), "log");
  EXPECT_EQ(PathPattern("rel/x").root(), ".");
}

// The owner's side: what it follows.
struct FakeClaims final : Discovery::Claims {
  bool Taken(const std::string& path) const override { return taken.count(path) > 0; }
  bool Held(const sys::FileStatus& f) const override {
    for (auto& h : held)
      if (h.SameFile(f)) return true;
    return false;
  }
  void HeldElsewhere(const sys::FileStatus&, const std::string& path) override {
    elsewhere.push_back(path);
  }
  std::set<std::string> taken;
  std::vector<sys::FileStatus> held;
  Paths elsewhere;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  Discovery Make(const std::string& path, size_t cap = 1000,
                 Discovery::Kind kind = Discovery::Kind::kFiles) {
    return Discovery(sys::RealFileSystem(), PathPattern(path), kind, cap);
  }
  // Rescans and takes what was found, as the owner does.
  Paths Scan(Discovery& d) {
    last = d.Rescan(claims);
    for (auto& p : last.found) claims.taken.insert(p);
    return last.found;
  }
  Paths Watched() const {
    Paths w;
    for (auto& [dir, final] : last.watch) w.push_back(dir);
    return w;
  }
  TempDir dir;
  FakeClaims claims;
  Discovery::Scan last;
};

TEST_F(DiscoveryTest, APlainPathIsWatchedForFromItsNearestExistingParent) {
  std::string path = dir / "a/b/app.log";
  Discovery d = Make(path);
  EXPECT_EQ(Scan(d), Paths{});
  EXPECT_EQ(Watched(), Paths{dir.path()});
  EXPECT_FALSE(last.idle);
  std::filesystem::create_directories(dir / "a/b");
  EXPECT_EQ(Scan(d), Paths{});
  EXPECT_EQ(Watched(), Paths{dir / "a/b"});
  EXPECT_TRUE(last.watch.at(dir / "a/b"));  // its names are the candidates
  WriteFile(path, "");
  EXPECT_EQ(Scan(d), Paths{path});
  EXPECT_EQ(Scan(d), Paths{});  // taken: nothing more to look for
  EXPECT_TRUE(last.idle);
  EXPECT_EQ(Watched(), Paths{});

  // Let go: the same file is not found again, a new one at the path is.
  claims.taken.clear();
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  sys::FileStatus same{st.st_dev, st.st_ino, 0};
  d.Released(path, &same, false);
  EXPECT_EQ(Scan(d), Paths{});
  ASSERT_EQ(0, ::rename(path.c_str(), (dir / "a/b/app.log.1").c_str()));
  WriteFile(path, "");
  EXPECT_EQ(Scan(d), Paths{path});
}

TEST_F(DiscoveryTest, APatternFindsRegularFilesInNameOrderOnce) {
  std::filesystem::create_directories(dir / "logs/sub.log");  // a directory: not followed
  for (const char* name : {"b.log", "a.log", "c.txt", ".hidden.log"}) WriteFile(dir / "logs" + "/" + name, "");
  ::symlink((dir / "logs/a.log").c_str(), (dir / "logs/link.log").c_str());
  ::mkfifo((dir / "logs/pipe.log").c_str(), 0644);
  Discovery d = Make(dir / "logs/*.log");
  // The link names a file already held under another name: not twice.
  EXPECT_EQ(Scan(d), (Paths{dir / "logs/a.log", dir / "logs/b.log", dir / "logs/link.log"}));
  EXPECT_EQ(last.matched, 3u);
  EXPECT_EQ(Watched(), Paths{dir / "logs"});
  EXPECT_EQ(Scan(d), Paths{});
  EXPECT_EQ(last.matched, 3u);
  WriteFile(dir / "logs/d.log", "");
  EXPECT_EQ(Scan(d), Paths{dir / "logs/d.log"});

  // Held under another name (a symbolic link found first): skipped.
  Discovery other = Make(dir / "logs/a.*");
  struct stat st {};
  ASSERT_EQ(0, ::stat((dir / "logs/a.log").c_str(), &st));
  claims.taken.clear();
  claims.held.push_back(sys::FileStatus{st.st_dev, st.st_ino, 0});
  EXPECT_EQ(Scan(other), Paths{});
}

TEST_F(DiscoveryTest, WildcardDirectoriesAreWalkedAndWatched) {
  std::filesystem::create_directories(dir / "apps/one");
  std::filesystem::create_directories(dir / "apps/two");
  WriteFile(dir / "apps/one/app.log", "");
  WriteFile(dir / "apps/stray.log", "");
  Discovery d = Make(dir / "apps/*/app.log");
  EXPECT_EQ(Scan(d), Paths{dir / "apps/one/app.log"});
  // apps/ for new subdirectories, two/ for its app.log to appear.
  EXPECT_EQ(Watched(), (Paths{dir / "apps", dir / "apps/two"}));
  EXPECT_FALSE(last.watch.at(dir / "apps"));
  EXPECT_TRUE(last.watch.at(dir / "apps/two"));

  Discovery dirs = Make(dir / "apps/*", 1000, Discovery::Kind::kDirectories);
  EXPECT_EQ(Scan(dirs), (Paths{dir / "apps/one", dir / "apps/two"}));
}

TEST_F(DiscoveryTest, AHeldFileAtANewNameIsToldAndFoundOnceItsOldNameIsGone) {
  std::filesystem::create_directories(dir / "apps/a");
  std::string old = dir / "apps/a/app.log";
  WriteFile(old, "");
  Discovery d = Make(dir / "apps/*/app.log");
  EXPECT_EQ(Scan(d), Paths{old});
  struct stat st {};
  ASSERT_EQ(0, ::stat(old.c_str(), &st));
  sys::FileStatus file{st.st_dev, st.st_ino, 0};
  claims.held.push_back(file);
  ASSERT_EQ(0, ::rename((dir / "apps/a").c_str(), (dir / "apps/b").c_str()));
  EXPECT_EQ(Scan(d), Paths{});  // still held under its old name
  EXPECT_EQ(claims.elsewhere, Paths{dir / "apps/b/app.log"});
  EXPECT_EQ(Scan(d), Paths{});
  EXPECT_EQ(claims.elsewhere.size(), 1u);  // told once
  // Let go because the old name is gone: found under the new one.
  claims.taken.clear();
  claims.held.clear();
  d.Released(old, &file, false);
  EXPECT_EQ(Scan(d), Paths{dir / "apps/b/app.log"});
}

TEST_F(DiscoveryTest, TheCapHoldsBackTheRestUntilThereIsRoom) {
  for (int i = 0; i < 5; ++i) WriteFile(dir / ("f" + std::to_string(i) + ".log"), "");
  Discovery d = Make(dir / "f*.log", 2);
  EXPECT_EQ(Scan(d), (Paths{dir / "f0.log", dir / "f1.log"}));
  EXPECT_TRUE(last.capReached);
  EXPECT_EQ(Scan(d), Paths{});
  claims.taken.erase(dir / "f0.log");  // one let go, still there
  d.Released(dir / "f0.log", nullptr, true);
  EXPECT_EQ(Scan(d), Paths{dir / "f2.log"});
  // Forgotten after a passing failure: found again.
  claims.taken.erase(dir / "f2.log");
  d.Forget(dir / "f2.log");
  EXPECT_EQ(Scan(d), Paths{dir / "f2.log"});
}

}  // namespace
}  // namespace qcla::files
