#include "sources/tail/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "sys/file_identity.h"
#include "support/fixtures.h"

namespace qcla::tail {
namespace {

using From = ResumePlan::From;
using qcla::testing::AppendFile;
using qcla::testing::TempDir;
using qcla::testing::WriteFile;

// The position a run would have saved for `path` at `offset`.
FilePosition Saved(const std::string& path, uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  auto id = sys::IdentifyFile(fd, path);
  ::close(fd);
  EXPECT_TRUE(id.has_value());
  return FilePosition{"stream", path, id.value_or(FileIdentity{}), offset};
}

// Each case: the followed file as the last run saw it (app.log, 200 lines
// of 10 bytes, position after the 150th), what happened while the agent
// was down, and the plan for the path.
TEST(ResumeTest, PlansFromTheSavedPosition) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    bool rotations;
    ResumePlan want;  // `rotated` names a file in the directory
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true, {From::kOffset, 1500, {}, {}, 0}},
      {"grown",
       [](auto& p) { AppendFile(p, "line 0200\n"); },
       true,
       {From::kOffset, 1500, {}, {}, 0}},
      {"lost its tail: resumed at its end, the missing bytes said",
       [](auto& p) { ASSERT_EQ(0, ::truncate(p.c_str(), 1203)); },
       true,
       {From::kOffset, 1203, {}, {}, 297}},
      {"lost its tail below the checked head: taken for another file",
       [](auto& p) { ASSERT_EQ(0, ::truncate(p.c_str(), 20)); },
       true,
       {From::kStart, 0, {}, {}, 0}},
      {"rewritten in place (same inode, other head)",
       [](auto& p) { WriteFile(p, "another file, another head, long enough to pass the offset\n"); },
       true,
       {From::kStart, 0, {}, {}, 0}},
      {"rotated: renamed and created",
       [](auto& p) {
         ASSERT_EQ(0, std::rename(p.c_str(), (p + ".1").c_str()));
         WriteFile(p, "new\n");
       },
       true,
       {From::kRotated, 1500, "app.log.1", {}, 0}},
      {"rotated, renamed file not wanted",
       [](auto& p) {
         ASSERT_EQ(0, std::rename(p.c_str(), (p + ".1").c_str()));
         WriteFile(p, "new\n");
       },
       false,
       {From::kStart, 0, {}, {}, 0}},
      {"renamed, nothing created",
       [](auto& p) { ASSERT_EQ(0, std::rename(p.c_str(), (p + ".1").c_str())); },
       true,
       {From::kRotated, 1500, "app.log.1", {}, 0}},
      {"deleted and created",
       [](auto& p) {
         ASSERT_EQ(0, ::unlink(p.c_str()));
         WriteFile(p, "new\n");
       },
       true,
       {From::kStart, 0, {}, {}, 0}},
      {"deleted",
       [](auto& p) { ASSERT_EQ(0, ::unlink(p.c_str())); },
       true,
       {From::kEnd, 0, {}, {}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "app.log";
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += fmt::format("line {:04}\n", i);
    WriteFile(path, lines);
    WriteFile(dir / "other.log", "unrelated\n");
    const FilePosition saved = Saved(path, 1500);
    c.meanwhile(path);
    ResumePlan want = c.want;
    if (!want.rotated.empty()) want.rotated = dir / want.rotated;
    ResumePlan got = PlanResume(path, &saved, c.rotations);
    EXPECT_EQ(got.from, want.from);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.rotated, want.rotated);
    EXPECT_EQ(got.missing, want.missing);
    EXPECT_EQ(got.generations, want.generations);
    // The saved file still exists when the path names it or it was renamed.
    bool exists = got.from == From::kOffset || ::access((path + ".1").c_str(), F_OK) == 0;
    EXPECT_EQ(SavedFileExists(saved), exists);
  }
}

// Sets the last write of `path` to `seconds` after the epoch, so that the
// generations' order does not depend on the clock's resolution.
void Written(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// The saved file was rotated more than once while the agent was down:
// every generation written after it is read whole, oldest first. Older
// generations, compressed copies and other names are not.
TEST(ResumeTest, GenerationsRotatedSinceTheSavedFileAreReadOldestFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, time_t>> others;  // name, last write
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none since", {{"app.log.3", 100}}, {}},
      {"numbered", {{"app.log.3", 100}, {"app.log.1", 300}, {"app.log.gen", 400}}, {"app.log.1"}},
      {"two, oldest first", {{"app.log.1", 400}, {"app.log.0", 500}}, {"app.log.1", "app.log.0"}},
      {"same second: the higher number is older",
       {{"app.log.0", 200}, {"app.log.1", 200}, {"app.log.3", 200}},
       {"app.log.1", "app.log.0"}},
      {"dated", {{"app.log-20240102", 300}, {"app.log-20240101", 100}}, {"app.log-20240102"}},
      {"compressed and unrelated names left alone",
       {{"app.log.1.gz", 300}, {"app.log.old", 300}, {"app.logger.1", 300}, {"other.log.1", 300}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "app.log";
    WriteFile(path, std::string(80, 'x') + "\n");
    const FilePosition saved = Saved(path, 50);
    ASSERT_EQ(0, std::rename(path.c_str(), (dir / "app.log.2").c_str()));
    Written(dir / "app.log.2", 200);
    for (const auto& [name, when] : c.others) {
      WriteFile(dir / name, name + "\n");
      Written(dir / name, when);
    }
    WriteFile(path, "current\n");
    ResumePlan got = PlanResume(path, &saved);
    EXPECT_EQ(got.from, From::kRotated);
    EXPECT_EQ(got.rotated, dir / "app.log.2");
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(dir / w);
    EXPECT_EQ(got.generations, want);
  }
}

TEST(ResumeTest, NoSavedPositionStartsFromTheEnd) {
  TempDir dir;
  WriteFile(dir / "app.log", "a\n");
  EXPECT_EQ(PlanResume(dir / "app.log", nullptr), ResumePlan{});
}

}  // namespace
}  // namespace qcla::tail
