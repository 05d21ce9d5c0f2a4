#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "logging/logger.h"
#include "support/fixtures.h"

namespace qcla::logging {
namespace {

TEST(LevelSpec, RootLevelAfterApplying) {
  struct Case {
    std::string spec;
    bool valid;
    Level root;
  } cases[] = {
      {"<root>=INFO", true, Level::kInfo},
      {"<root>=TRACE", true, Level::kTrace},
      {"<root>=warn", true, Level::kWarning},
      {"  <root> =  debug ;", true, Level::kDebug},
      {"<root>=INFO;<root>=TRACE", true, Level::kTrace},
      {"<root>=INFO:follower=ERROR", true, Level::kInfo},
      {"<ROOT>=TRACE", true, Level::kWarning},  // a named logger, not the root
      {"<root>=UNSPECIFIED", true, Level::kWarning},
      {"", true, Level::kWarning},
      {";;:", true, Level::kWarning},
      {"<root>", false, Level::kWarning},
      {"<root>=", false, Level::kWarning},
      {"=INFO", false, Level::kWarning},
      {"<root>=LOUD", false, Level::kWarning},
      {"<root>=INFO=x", false, Level::kWarning},
      {"<root>=TRACE;bad", false, Level::kWarning},  // one bad entry voids the whole
  };
  for (const auto& c : cases) {
    ResetForTest();
    EXPECT_EQ(ApplyLevelSpec(c.spec).ok(), c.valid) << c.spec;
    EXPECT_EQ(RootLevel(), c.root) << c.spec;
  }
  ResetForTest();
}

TEST(LevelSpec, NamedLoggersInheritFromParents) {
  ResetForTest();
  ASSERT_TRUE(ApplyLevelSpec("<root>=INFO;A.B=ERROR;<ROOT>=TRACE").ok());
  EXPECT_EQ(EffectiveLevelForTest("a.b"), Level::kError);
  EXPECT_EQ(EffectiveLevelForTest("a.b.c"), Level::kError);
  EXPECT_EQ(EffectiveLevelForTest("a"), Level::kInfo);  // created on the way, unspecified
  EXPECT_EQ(EffectiveLevelForTest("<root>"), Level::kTrace);
  ResetForTest();
}

TEST(Logger, LineFormatAndFiltering) {
  qcla::testing::TempDir dir;
  std::string path = dir / "agent.log";
  qcla::testing::WriteFile(path, "");
  ResetForTest();
  ASSERT_TRUE(SwitchToFile(path.c_str()).ok());
  ASSERT_TRUE(ApplyLevelSpec("<root>=INFO").ok());
  LOG_TRACE("hidden {}", 1);
  LOG_INFO("Forwarding log file: {}", "/var/log/x.log");
  LOG_CRITICAL("two\nlines");
  ResetForTest();
  std::string got = qcla::testing::ReadFile(path);
  std::regex want(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  logger_test\.cpp:\d+ Forwarding log file: /var/log/x\.log
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d CRITICAL  logger_test\.cpp:\d+ two
lines
)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST(Logger, SwitchToMissingFileFailsWithoutCreatingIt) {
  qcla::testing::TempDir dir;
  std::string path = dir / "missing.log";
  Status err = SwitchToFile(path.c_str());
  EXPECT_EQ(err.message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(err.IsNotFound());
  EXPECT_FALSE(std::ifstream(path).good());
  ResetForTest();
}

// A rotation moves the file away (and may create the next one); reopening
// sends later lines to the file at the path, and one that cannot be opened
// leaves them going to the moved file.
TEST(Logger, ReopenFileFollowsTheRotation) {
  enum class After { kCreated, kMissing, kDirectoryGone };
  for (After after : {After::kCreated, After::kMissing, After::kDirectoryGone}) {
    qcla::testing::TempDir dir;
    std::string logDir = dir / "log";
    std::filesystem::create_directory(logDir);
    std::string path = logDir + "/agent.log";
    std::string moved = dir / "agent.log.1";
    qcla::testing::WriteFile(path, "");
    ResetForTest();
    ASSERT_TRUE(SwitchToFile(path.c_str()).ok());
    ASSERT_TRUE(ApplyLevelSpec("<root>=INFO").ok());
    LOG_INFO("before");
    std::filesystem::rename(path, moved);
    if (after == After::kCreated) qcla::testing::WriteFile(path, "");
    if (after == After::kDirectoryGone) std::filesystem::remove(logDir);
    Status err = ReopenFile();
    LOG_INFO("after");
    ResetForTest();
    std::string old = qcla::testing::ReadFile(moved);
    EXPECT_NE(old.find(" before\n"), std::string::npos) << old;
    if (after == After::kDirectoryGone) {
      EXPECT_EQ(err.message(), "open " + path + ": No such file or directory");
      EXPECT_NE(old.find(" after\n"), std::string::npos) << old;
      continue;
    }
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(old.find(" after\n"), std::string::npos) << old;
    std::string now = qcla::testing::ReadFile(path);
    EXPECT_NE(now.find(" after\n"), std::string::npos) << now;
    EXPECT_EQ(now.find(" before\n"), std::string::npos) << now;
    if (after == After::kMissing) {
      // As the package creates it (a umask of 022 or 027 keeps every bit).
      EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0640));
    }
  }
}

// Without a file (the log stays on standard error), reopening does nothing.
TEST(Logger, ReopenFileWithoutAFileDoesNothing) {
  ResetForTest();
  EXPECT_TRUE(ReopenFile().ok());
  qcla::testing::TempDir dir;
  std::string path = dir / "agent.log";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  SetDestinationForTest(fd);
  EXPECT_TRUE(ReopenFile().ok());
  ASSERT_TRUE(ApplyLevelSpec("<root>=INFO").ok());
  LOG_INFO("still here");
  ResetForTest();
  ::close(fd);
  EXPECT_NE(qcla::testing::ReadFile(path).find(" still here\n"), std::string::npos);
}

}  // namespace
}  // namespace qcla::logging
