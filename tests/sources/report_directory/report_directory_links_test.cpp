// Report directories reached through symbolic links that an ordinary user
// planted: the agent (root) does not watch or read through them; root's own
// links keep working. Real directories, real inotify.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "core/outbound_queue.h"
#include "logging/logger.h"
#include "sources/report_directory/report_directory_watcher.h"
#include "support/fixtures.h"
#include "support/foreign_links.h"
#include "support/take_all.h"

namespace qcla::report_directory {
namespace {

using namespace std::chrono_literals;
using namespace qcla::testing;

TEST(ReportDirectoryLinksTest, LinksOfAnotherUserAreNotWatchedAndEachIsReportedOnce) {
  QCLA_REQUIRE_ROOT_AND_NOBODY();
  const int nobody = NobodyUid();
  TempDir dir;
  RootOnly secret(dir);
  const std::string home = dir / "home";  // the application user's directory
  MakeDirectoryOf(home, nobody);
  MakeLinkOf(secret.directory, home + "/plain", nobody);
  MakeDirectoryOf(home + "/w", nobody);
  MakeDirectoryOf(home + "/w/own", nobody);
  MakeLinkOf(secret.directory, home + "/w/evil", nobody);
  ASSERT_EQ(::mkdir((dir / "data").c_str(), 0755), 0);
  MakeLinkOf(dir / "data", dir / "root-link", 0);

  const std::string logPath = dir / "agent.log";
  WriteFile(logPath, "");
  logging::ResetForTest();
  ASSERT_TRUE(logging::SwitchToFile(logPath.c_str()).ok());
  files::FilesLoop loop;
  loop.Start();
  OutboundQueue queue;
  Config config;
  config.ReportDirectories = {
      {home + "/plain", "plain"}, {home + "/w/*", "walked"}, {dir / "root-link", "root"}};
  auto watcher = monitorReportDirectories(config, queue, loop);
  MakeLinkOf(secret.directory, home + "/w/late", nobody);  // found by the wildcard's watch
  loop.Call([] {});
  WriteFile(secret.directory + "/report", "root-only report");
  WriteFile(home + "/w/own/report", "nobody's report");
  WriteFile(dir / "data/report", "through root's link");
  ASSERT_TRUE(WaitFor([&] { return queue.size() >= 2; }));
  std::this_thread::sleep_for(500ms);  // time for a wrongly watched one to arrive too
  std::vector<std::string> got;
  for (auto& m : TakeAll(queue)) got.push_back(m.StreamUuid + ": " + m.Message);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"root: through root's link", "walked: nobody's report"}));

  watcher->Stop();
  loop.Stop();
  logging::ResetForTest();
  const std::string why = " belongs to uid " + std::to_string(nobody) +
                          ", not to root or to the owner of its target (uid 0): not followed";
  std::string log = ReadFile(logPath);
  for (const std::string& link : {home + "/plain", home + "/w/evil", home + "/w/late"}) {
    EXPECT_EQ(ErrorLines(log, "Report directory " + link + ": the symbolic link " + link + why), 1u)
        << link << "\n" << log;
    EXPECT_EQ(log.find("Watching report directory: " + link), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qcla::report_directory
