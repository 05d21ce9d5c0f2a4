// Symbolic links planted by an ordinary user in a log directory of theirs
// do not make the agent (root) read what that user may not: with the real
// file system and real inotify.
#include <stdio.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/foreign_links.h"
#include "tail_fixture.h"

namespace qcla::testing {
namespace {

using namespace std::chrono_literals;

class TailLinksTest : public TailFixture {};

TEST_F(TailLinksTest, LinksOfAnotherUserAreNotFollowedAndEachIsReportedOnce) {
  QCLA_REQUIRE_ROOT_AND_NOBODY();
  const int nobody = NobodyUid();
  RootOnly secret(dir);
  const std::string home = dir / "home";  // the application user's log directory
  MakeDirectoryOf(home, nobody);
  MakeLinkOf(secret.file, home + "/shadow.log", nobody);
  MakeLinkOf(secret.file, home + "/shadow.txt", nobody);
  MakeLinkOf(secret.directory, home + "/app", nobody);
  const std::string rotated = home + "/rotated.log";
  WriteFile(rotated, "");
  ASSERT_EQ(::chown(rotated.c_str(), nobody, nobody), 0);
  // Root's own link keeps working, as /var/log/app -> /data/app/log does.
  ASSERT_EQ(::mkdir((dir / "data").c_str(), 0755), 0);
  WriteFile(dir / "data/app.log", "");
  MakeLinkOf(dir / "data", dir / "var-app", 0);

  Follow({{home + "/shadow.log", "plain", ""},
          {home + "/app/app.log", "below", ""},
          {home + "/*/app.log", "walked", ""},
          {home + "/*.txt", "matched", ""},
          {rotated, "rotated", ""},
          {dir / "var-app/app.log", "root", ""}});
  Settle();
  AppendFile(rotated, "nobody's own line\n");
  ASSERT_EQ(Texts(1), std::vector<std::string>{"nobody's own line"});
  // The user rotates the followed file and puts a link in its place.
  ASSERT_EQ(::rename(rotated.c_str(), (rotated + ".1").c_str()), 0);
  MakeLinkOf(secret.file, rotated, nobody);
  // ... and adds one that a wildcard walks.
  MakeLinkOf(secret.directory, home + "/late", nobody);
  AppendFile(secret.file, "root:written-after-the-start\n");
  AppendFile(secret.inDirectory, "root-only line written after the start\n");
  AppendFile(dir / "data/app.log", "through root's link\n");
  // Several polls and re-open waits: every refusal would have repeated.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Texts(2), (std::vector<std::string>{"nobody's own line", "through root's link"}));

  const std::string why = " belongs to uid " + std::to_string(nobody) +
                          ", not to root or to the owner of its target (uid 0): not followed";
  std::string log = Log();
  for (const std::string& line : {
           "open " + home + "/shadow.log: the symbolic link " + home + "/shadow.log" + why,
           "open " + home + "/app/app.log: the symbolic link " + home + "/app" + why,
           home + "/app: the symbolic link " + home + "/app" + why,
           home + "/late: the symbolic link " + home + "/late" + why,
           "open " + home + "/shadow.txt: the symbolic link " + home + "/shadow.txt" + why,
           "open " + rotated + ": the symbolic link " + rotated + why,
       }) {
    EXPECT_EQ(ErrorLines(log, line), 1u) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("root:"), std::string::npos);
}

}  // namespace
}  // namespace qcla::testing
