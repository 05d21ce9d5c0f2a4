// Which symbolic links the agent follows: only those owned by root or by the
// owner of what they point to, wherever they are on the path.
#include "sys/trusted_links.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/foreign_links.h"

namespace qcla::sys {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::string ReadAll(const Fd& fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(TrustedLinksTest, OnlyLinksOfRootOrOfTheTargetsOwnerAreFollowed) {
  QCLA_REQUIRE_ROOT_AND_NOBODY();
  const int nobody = testing::NobodyUid();
  TempDir dir;
  testing::RootOnly secret(dir);
  const std::string home = dir / "home";  // a directory user nobody owns
  testing::MakeDirectoryOf(home, nobody);
  WriteFile(home + "/own.log", "nobody's own line\n");
  ASSERT_EQ(::chown((home + "/own.log").c_str(), nobody, nobody), 0);
  const std::string rootLinks = dir / "links";  // root's
  ASSERT_EQ(::mkdir(rootLinks.c_str(), 0755), 0);

  testing::MakeLinkOf(secret.file, home + "/shadow", nobody);
  testing::MakeLinkOf(secret.directory, home + "/dir", nobody);
  testing::MakeLinkOf(home + "/own.log", home + "/mine", nobody);
  testing::MakeLinkOf(secret.directory, rootLinks + "/app", 0);
  testing::MakeLinkOf(home + "/dir", rootLinks + "/via", 0);         // root's link to nobody's
  testing::MakeLinkOf(rootLinks + "/app", home + "/chain", nobody);  // nobody's link to root's
  testing::MakeLinkOf("./dir", home + "/relative", nobody);
  testing::MakeLinkOf(home + "/gone", home + "/dangling", nobody);

  struct Case {
    std::string path;
    std::string refusedLink;  // empty: followed
    std::string content;      // read through OpenTrusted when followed
    bool lastIsLink = false;
  } cases[] = {
      {home + "/shadow", home + "/shadow", "", false},
      {home + "/dir/app.log", home + "/dir", "", false},
      {home + "/dir", home + "/dir", "", false},
      {home + "/chain/app.log", home + "/chain", "", false},
      {rootLinks + "/via/app.log", home + "/dir", "", false},
      {home + "/relative/app.log", home + "/relative", "", false},
      {home + "/own.log", "", "nobody's own line\n", false},
      {home + "/mine", "", "nobody's own line\n", true},
      {rootLinks + "/app/app.log", "", "secret in a root-only directory\n", false},
      {rootLinks + "/app", "", "", true},
      {secret.file, "", "root:secret-hash:19000:0:99999:7:::\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LinkCheck check = CheckLinks(c.path);
    auto opened = OpenTrusted(c.path, O_RDONLY | O_NONBLOCK);
    if (c.refusedLink.empty()) {
      EXPECT_TRUE(check.refused.ok()) << check.refused.message();
      EXPECT_EQ(check.lastIsLink, c.lastIsLink);
      ASSERT_TRUE(opened) << opened.error().message();
      if (!c.content.empty()) {
        EXPECT_EQ(ReadAll(*opened), c.content);
      }
      continue;
    }
    std::string reason = ": the symbolic link " + c.refusedLink + " belongs to uid " +
                         std::to_string(nobody) + ", not to root or to the owner of its target (uid 0)";
    EXPECT_EQ(check.refused.message(), c.path + reason + ": not followed");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "open " + c.path + reason + ": not followed");
  }

  // Nothing to follow is no refusal: the open says what is missing.
  EXPECT_TRUE(CheckLinks(home + "/dangling").refused.ok());
  auto missing = OpenTrusted(home + "/dangling", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  // A caller that refuses every link gets the kernel's answer for it.
  auto noFollow = OpenTrusted(rootLinks + "/app", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(noFollow);
  EXPECT_EQ(noFollow.error().message(),
            "open " + rootLinks + "/app: Too many levels of symbolic links");
}

}  // namespace
}  // namespace qcla::sys
