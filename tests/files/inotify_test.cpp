#include "files/inotify.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/files_loop.h"
#include "support/fixtures.h"

namespace qcla::files {
namespace {

using qcla::testing::AppendFile;
using qcla::testing::TempDir;
using qcla::testing::WaitFor;
using qcla::testing::WriteFile;

// Events seen by one subscriber, collected on the loop thread.
struct Seen {
  std::mutex mu;
  std::vector<Inotify::Event> events;
  Inotify::Callback Callback() {
    return [this](const Inotify::Event& ev) {
      std::lock_guard l(mu);
      events.push_back(ev);
    };
  }
  bool Has(uint32_t mask, const std::string& path) {
    std::lock_guard l(mu);
    for (auto& e : events)
      if ((e.mask & mask) && e.path == path) return true;
    return false;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return events.size();
  }
};

class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.Start(); }
  Inotify::Handle Add(const std::string& path, uint32_t mask, Seen& seen) {
    auto h = loop.Call([&] { return loop.inotify().AddWatch(path, mask, seen.Callback()); });
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
    return h.value_or(0);
  }
  TempDir dir;
  FilesLoop loop;
};

TEST_F(InotifyTest, SubscribersOfOnePathShareTheKernelWatchAndAreAllServed) {
  std::string file = dir / "a.log";
  WriteFile(file, "");
  Seen modify, attrib;
  Inotify::Handle hm = Add(file, IN_MODIFY, modify);
  Add(file, IN_ATTRIB, attrib);
  EXPECT_EQ(loop.Call([&] { return loop.inotify().kernelWatchCountForTest(); }), 1u);

  AppendFile(file, "x\n");
  ASSERT_TRUE(WaitFor([&] { return modify.Has(IN_MODIFY, file); }));
  ASSERT_EQ(0, chmod(file.c_str(), 0600));
  ASSERT_TRUE(WaitFor([&] { return attrib.Has(IN_ATTRIB, file); }));
  // Each subscriber sees only the events of its own mask.
  EXPECT_FALSE(modify.Has(IN_ATTRIB, file));
  EXPECT_FALSE(attrib.Has(IN_MODIFY, file));

  // Removing one subscriber keeps the kernel watch for the other.
  loop.Call([&] { loop.inotify().RemoveWatch(hm); });
  EXPECT_EQ(loop.Call([&] { return loop.inotify().kernelWatchCountForTest(); }), 1u);
  size_t before = modify.Count();
  AppendFile(file, "y\n");
  ASSERT_EQ(0, chmod(file.c_str(), 0644));
  ASSERT_TRUE(WaitFor([&] { return attrib.Count() >= 2; }));
  EXPECT_EQ(modify.Count(), before);
}

TEST_F(InotifyTest, DirectoryEventsCarryTheEntryName) {
  Seen seen;
  Add(dir.path(), IN_CREATE | IN_CLOSE_WRITE, seen);
  WriteFile(dir / "report.txt", "hello");
  ASSERT_TRUE(WaitFor([&] { return seen.Has(IN_CLOSE_WRITE, dir / "report.txt"); }));
  EXPECT_TRUE(seen.Has(IN_CREATE, dir / "report.txt"));
}

TEST_F(InotifyTest, IgnoredForgetsTheWatchAfterTellingSubscribers) {
  std::string file = dir / "gone.log";
  WriteFile(file, "");
  Seen seen;
  Inotify::Handle h = Add(file, IN_DELETE_SELF, seen);
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_TRUE(WaitFor([&] { return seen.Has(IN_IGNORED, file); }));
  EXPECT_TRUE(seen.Has(IN_DELETE_SELF, file));
  EXPECT_EQ(loop.Call([&] { return loop.inotify().kernelWatchCountForTest(); }), 0u);
  loop.Call([&] { loop.inotify().RemoveWatch(h); });  // a dead handle is ignored
}

TEST_F(InotifyTest, MissingPathGivesTheAddWatchError) {
  Seen seen;
  auto h = loop.Call(
      [&] { return loop.inotify().AddWatch(dir / "missing", IN_MODIFY, seen.Callback()); });
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "inotify_add_watch " + (dir / "missing") + ": No such file or directory");
}

TEST_F(InotifyTest, ACallbackMayRemoveItselfAndOthers) {
  std::string file = dir / "a.log";
  WriteFile(file, "");
  Seen second;
  Inotify::Handle other = Add(file, IN_MODIFY, second);
  int calls = 0;  // touched on the loop thread only
  Inotify::Handle self = 0;
  loop.Call([&] {
    self = *loop.inotify().AddWatch(file, IN_MODIFY, [&](const Inotify::Event&) {
      ++calls;
      loop.inotify().RemoveWatch(self);
      loop.inotify().RemoveWatch(other);
    });
  });
  AppendFile(file, "x\n");
  ASSERT_TRUE(WaitFor([&] { return loop.Call([&] { return calls; }) > 0; }));
  AppendFile(file, "y\n");
  // The kernel watch went with its last subscriber; a fresh one still works.
  Seen probe;
  Add(file, IN_MODIFY, probe);
  AppendFile(file, "z\n");
  ASSERT_TRUE(WaitFor([&] { return probe.Count() > 0; }));
  EXPECT_EQ(loop.Call([&] { return calls; }), 1);
  // `second` was registered first, so it may have seen the first write only.
  EXPECT_LE(second.Count(), 1u);
}

TEST_F(InotifyTest, ManyFilesShareOneInstance) {
  constexpr int kFiles = 1000;
  std::vector<Seen> seen(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string f = dir / ("f" + std::to_string(i));
    WriteFile(f, "");
    Add(f, IN_MODIFY, seen[i]);
  }
  for (int i = 0; i < kFiles; i += 111) AppendFile(dir / ("f" + std::to_string(i)), "x\n");
  for (int i = 0; i < kFiles; i += 111)
    ASSERT_TRUE(WaitFor([&] { return seen[i].Count() == 1; })) << i;
  EXPECT_EQ(seen[1].Count(), 0u);
}

}  // namespace
}  // namespace qcla::files
