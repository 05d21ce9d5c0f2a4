#include "sources/tail/resume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "spool/file_identity.h"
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
  auto id = spool::IdentifyFile(fd, path);
  ::close(fd);
  EXPECT_TRUE(id.has_value());
  return FilePosition{"stream", path, id.value_or(FileIdentity{}), offset};
}

// Each case: the followed file as the last run saw it (app.log, 8 lines of
// 10 bytes, position after the 5th), what happened while the agent was
// down, and the plan for the path.
TEST(ResumeTest, PlansFromTheSavedPosition) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    bool rotations;
    ResumePlan want;  // `rotated` names a file in the directory
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true, {From::kOffset, 50, {}}},
      {"grown", [](auto& p) { AppendFile(p, "line 0008\n"); }, true, {From::kOffset, 50, {}}},
      {"truncated below the offset",
       [](auto& p) { ASSERT_EQ(0, ::truncate(p.c_str(), 20)); },
       true,
       {From::kStart, 0, {}}},
      {"rewritten in place (same inode, other head)",
       [](auto& p) { WriteFile(p, "another file, another head, long enough to pass the offset\n"); },
       true,
       {From::kStart, 0, {}}},
      {"rotated: renamed and created",
       [](auto& p) {
         ASSERT_EQ(0, std::rename(p.c_str(), (p + ".1").c_str()));
         WriteFile(p, "new\n");
       },
       true,
       {From::kRotated, 50, "app.log.1"}},
      {"rotated, renamed file not wanted",
       [](auto& p) {
         ASSERT_EQ(0, std::rename(p.c_str(), (p + ".1").c_str()));
         WriteFile(p, "new\n");
       },
       false,
       {From::kStart, 0, {}}},
      {"renamed, nothing created",
       [](auto& p) { ASSERT_EQ(0, std::rename(p.c_str(), (p + ".1").c_str())); },
       true,
       {From::kRotated, 50, "app.log.1"}},
      {"deleted and created",
       [](auto& p) {
         ASSERT_EQ(0, ::unlink(p.c_str()));
         WriteFile(p, "new\n");
       },
       true,
       {From::kStart, 0, {}}},
      {"deleted", [](auto& p) { ASSERT_EQ(0, ::unlink(p.c_str())); }, true, {From::kEnd, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "app.log";
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += "line 000" + std::to_string(i) + "\n";
    WriteFile(path, lines);
    WriteFile(dir / "other.log", "unrelated\n");
    const FilePosition saved = Saved(path, 50);
    c.meanwhile(path);
    ResumePlan want = c.want;
    if (!want.rotated.empty()) want.rotated = dir / want.rotated;
    ResumePlan got = PlanResume(path, &saved, c.rotations);
    EXPECT_EQ(got.from, want.from);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.rotated, want.rotated);
    // The saved file still exists when the path names it or it was renamed.
    bool exists = got.from == From::kOffset || ::access((path + ".1").c_str(), F_OK) == 0;
    EXPECT_EQ(SavedFileExists(saved), exists);
  }
}

TEST(ResumeTest, NoSavedPositionStartsFromTheEnd) {
  TempDir dir;
  WriteFile(dir / "app.log", "a\n");
  EXPECT_EQ(PlanResume(dir / "app.log", nullptr), ResumePlan{});
}

}  // namespace
}  // namespace qcla::tail
