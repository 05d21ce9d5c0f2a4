#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qcla::logging
