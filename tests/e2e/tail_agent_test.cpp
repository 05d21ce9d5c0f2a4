// The agent binary following log files end to end: appended lines,
// multi-line records and the stop, all counted at the local receiver.
// Rotation by logrotate while a writer appends is tested once, against the
// real files loop and inotify: tests/sources/tail/tail_rotation_test.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fault_rig.h"
#include "support/fixtures.h"
#include "support/foreign_links.h"

namespace qcla::testing {
namespace {

using namespace std::chrono_literals;

class TailAgentTest : public ::testing::Test {
 protected:
  // Starts the agent following `files` (YAML list items) and waits until
  // every existing file is being followed.
  void StartAgent(const std::string& files, const std::vector<std::string>& followed) {
    std::string config = dir / "config.yml";
    WriteFile(config, "quv_cloud_log_url: http://127.0.0.1:" + std::to_string(receiver.port()) +
                          "\napi_key: e2e-key\nno_detach: true\nlog_levels: \"<root>=INFO\"\n"
                          "hostname: e2e-host\nlisten_address: 127.0.0.1:" +
                          std::to_string(FreePort()) + "\ndata_directory: " + (dir / "spool") +
                          "\nfiles:\n" + files);
    agent = std::make_unique<Subprocess>(
        std::vector<std::string>{QCLA_AGENT_BINARY, "--configfile", config});
    for (const std::string& path : followed) {
      ASSERT_TRUE(WaitFor([&] {
        return agent->Stderr().find("Forwarding log file: " + path + "\n") != std::string::npos;
      })) << agent->Stderr();
    }
    // The workers seek to the end on the files loop just after that line.
    std::this_thread::sleep_for(500ms);
  }
  static std::string Entry(const std::string& path, const std::string& stream,
                           const std::string& pattern = "") {
    return "  - path: " + path + "\n    streamUuid: " + stream + "\n    regExpr: '" + pattern +
           "'\n";
  }
  std::vector<std::string> WaitForMessages(size_t n, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> got;
    WaitFor(
        [&] {
          got = receiver.Messages();
          return got.size() >= n;
        },
        limit);
    return got;
  }
  void TearDown() override {
    if (agent && agent->Running()) {
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
    }
  }

  TempDir dir;
  fault::Receiver receiver;
  std::unique_ptr<Subprocess> agent;
};

TEST_F(TailAgentTest, LinesAndRecordsReachTheReceiverAndTheStopKeepsAnUnfinishedLine) {
  std::string plain = dir / "plain.log";
  std::string grouped = dir / "grouped.log";
  std::string missing = dir / "missing.log";
  WriteFile(plain, "old line\n");
  WriteFile(grouped, "");
  StartAgent(Entry(plain, "plain-stream") + Entry(grouped, "grouped-stream", "^\\d{4}-") +
                 Entry(missing, "missing-stream"),
             {plain, grouped});
  EXPECT_NE(agent->Stderr().find("File does not exist: " + missing), std::string::npos);
  AppendFile(plain, "one\n  two  \n");
  AppendFile(grouped, "2026-12-15 boom\n  at a()\n2026-12-15 next\n");
  AppendFile(plain, "unfinished");
  // The last group goes out after 2 s without new data.
  std::vector<std::string> got = WaitForMessages(4);
  std::multiset<std::string> want = {"one", "two", "2026-12-15 boom\nat a()", "2026-12-15 next"};
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);

  // With the spool, the stop sends what was read and leaves the unfinished
  // line to the next start, which reads it whole.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  got = receiver.Messages();
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);
}

TEST_F(TailAgentTest, ANamedPipeNeverBlocksTheFilesLoop) {
  // Opening a pipe for reading waits for a writer: one at a followed path,
  // or put there during the re-open wait, must not stall the one thread
  // that serves every file, nor the stop.
  std::string plain = dir / "plain.log";
  std::string pipe = dir / "pipe.log";
  std::string swapped = dir / "swapped.log";
  WriteFile(plain, "");
  WriteFile(swapped, "");
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0644));
  StartAgent(Entry(pipe, "p") + Entry(swapped, "w") + Entry(plain, "s"), {pipe, swapped, plain});
  ASSERT_EQ(0, ::unlink(swapped.c_str()));
  ASSERT_EQ(0, ::mkfifo(swapped.c_str(), 0644));  // found by the 10 s check, then re-opened
  AppendFile(plain, "first\n");
  EXPECT_EQ(WaitForMessages(1), std::vector<std::string>{"first"});
  ASSERT_TRUE(WaitFor([&] {
    return agent->Stderr().find("open " + swapped + ": not a regular file\n") != std::string::npos;
  }, 20s)) << agent->Stderr();
  AppendFile(plain, "second\n");
  EXPECT_EQ(WaitForMessages(2), (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(agent->Stderr().find("open " + pipe + ": not a regular file\n"), std::string::npos)
      << agent->Stderr();
  auto t0 = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// The agent runs as root: a user who owns a log directory must not make it
// ship a root-only file by swapping a followed path for a link.
TEST_F(TailAgentTest, AnotherUsersLinkToARootOnlyFileIsNotShipped) {
  QCLA_REQUIRE_ROOT_AND_NOBODY();
  const int nobody = NobodyUid();
  RootOnly secret(dir);
  const std::string home = dir / "home";
  MakeDirectoryOf(home, nobody);
  MakeLinkOf(secret.file, home + "/app.log", nobody);
  std::string plain = dir / "plain.log";
  WriteFile(plain, "");
  StartAgent(Entry(home + "/app.log", "planted") + Entry(plain, "plain"), {plain});
  const std::string error = "open " + home + "/app.log: the symbolic link " + home +
                            "/app.log belongs to uid " + std::to_string(nobody) +
                            ", not to root or to the owner of its target (uid 0): not followed";
  ASSERT_TRUE(WaitFor([&] { return agent->Stderr().find(error) != std::string::npos; }))
      << agent->Stderr();
  AppendFile(secret.file, "root:written-after-the-start\n");
  AppendFile(plain, "sentinel\n");
  ASSERT_EQ(WaitForMessages(1), std::vector<std::string>{"sentinel"});
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  EXPECT_EQ(receiver.Messages(), std::vector<std::string>{"sentinel"});
  EXPECT_EQ(ErrorLines(agent->Stderr(), error), 1u) << agent->Stderr();
}

}  // namespace
}  // namespace qcla::testing
