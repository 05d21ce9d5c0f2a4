// A followed file under a steady writer while it is truncated in place,
// moved away and re-created, then deleted and re-created. Each line names
// the phase it was written in, so losses can be told apart: after each
// change nothing may be lost; truncation in place may lose the lines written
// just before it that the agent had not read yet (the copytruncate limits
// in docs/sources.md): those count against the phase before it and are printed. Nothing
// is sent twice.
//
// The deletion comes last: with the file still open the kernel reports no
// deletion, so the agent notices it by its check every 10 seconds, and a
// change of the new file before that check could hide its first lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fault_rig.h"

namespace qcla::testing::fault {
namespace {

TEST(FaultFilesTest, MovedDeletedTruncatedAndRecreatedFileUnderLoad) {
  TempDir dir;
  const std::string path = dir / "app.log";
  WriteFile(path, "written before the agent started\n");
  Receiver receiver;
  Agent agent(dir, fmt::format("http://127.0.0.1:{}", receiver.port()),
              fmt::format("files:\n  - path: \"{}\"\n    streamUuid: \"file-stream\"\n", path));
  ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();

  // The agent follows from the end: wait until a probe line comes through.
  ASSERT_TRUE(WaitFor([&] {
    AppendFile(path, "probe\n");
    std::this_thread::sleep_for(200ms);
    for (const auto& m : receiver.Messages()) {
      if (m == "probe") return true;
    }
    return false;
  }, 30s)) << agent.process().Stderr();

  enum Phase { kSteady, kTruncated, kMoved, kDeleted, kPhases };
  const char* names[kPhases] = {"steady", "truncated", "moved", "deleted"};
  std::atomic<int> phase{kSteady};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::set<std::string> written[kPhases];
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      int p = phase;
      std::string line = fmt::format("file-{}-{}", names[p], i);
      {
        std::lock_guard lock(mu);
        AppendFile(path, line + "\n");
        written[p].insert(line);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // Each phase outlasts the agent's 2 s wait after a rename or deletion:
  // a file replaced again within that wait is skipped (see docs/sources.md).
  auto change = [&](Phase p, auto&& operation) {
    std::this_thread::sleep_for(3s);
    std::lock_guard lock(mu);
    operation();
    phase = p;
  };
  change(kTruncated, [&] { ASSERT_EQ(truncate(path.c_str(), 0), 0); });
  change(kMoved, [&] { ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0); });
  change(kDeleted, [&] { ASSERT_EQ(unlink(path.c_str()), 0); });
  std::this_thread::sleep_for(3s);
  done = true;
  writer.join();

  std::set<std::string> all;
  for (const auto& w : written) all.insert(w.begin(), w.end());
  WaitDelivered(receiver, all, "file-", 45s);
  std::vector<std::string> messages = receiver.Messages();
  Tally total = Report("file moved/deleted/truncated", all, messages, "file-");
  EXPECT_EQ(total.duplicated, 0);
  for (int p = kSteady; p < kPhases; ++p) {
    Tally t = Report(fmt::format("file phase {}", names[p]), written[p], messages,
                    fmt::format("file-{}-", names[p]));
    EXPECT_GT(t.sent, 100) << names[p];
    if (p != kSteady) {
      EXPECT_EQ(t.lost, 0) << names[p];
    }
  }
  EXPECT_TRUE(agent.process().Running()) << agent.process().Stderr();
}

}  // namespace
}  // namespace qcla::testing::fault
