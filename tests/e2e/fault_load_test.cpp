// The agent under load: the intake endpoint flooded while the service is
// down (the queue bound holds, the overflow is refused, nothing accepted is
// lost), and SIGTERM while records stream in (every accepted record is
// delivered by the final flush before the process exits 0).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fault_rig.h"

namespace qcla::testing::fault {
namespace {

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long ResidentKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(FaultLoadTest, FloodPastTheQueueBoundIsRefusedAndLosesNothingAccepted) {
  constexpr long kBound = 64 * 1024;
  const std::string pad(10000, 'p');
  TempDir dir;
  Receiver receiver;
  FaultProxy proxy(receiver.port());
  // A small allocator quarantine (when the agent is built with
  // AddressSanitizer), so that freed request buffers do not count as growth.
  Agent agent(dir, proxy.url(), fmt::format("max_queue_bytes: {}\n", kBound),
              {{"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:quarantine_size_mb=1"}});
  ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();
  proxy.Set(FaultProxy::Mode::kDown);

  // Warm up so that the figure below measures growth, not first use.
  std::set<std::string> accepted;
  for (int i = 0; i < 2; ++i) {
    std::string m = fmt::format("flood-warm-{}-{}", i, pad);
    ASSERT_TRUE(agent.Post(m));
    accepted.insert(m);
  }
  long before = ResidentKiB(agent.process().pid());

  long refused = 0;
  for (int i = 0; i < 2000; ++i) {  // 20 MB offered: 300 times the bound
    std::string m = fmt::format("flood-{}-{}", i, pad);
    if (agent.Post(m)) {
      accepted.insert(m);
    } else {
      ++refused;
    }
  }
  long after = ResidentKiB(agent.process().pid());
  std::printf("flood: accepted %zu refused %ld, resident %ld KiB -> %ld KiB\n", accepted.size(),
              refused, before, after);
  EXPECT_GT(refused, 0);
  EXPECT_LE(static_cast<long>(accepted.size()) * static_cast<long>(pad.size()), kBound);
  EXPECT_LT(after - before, 8 * 1024) << "KiB of growth while 20 MB were refused";
  ASSERT_TRUE(agent.process().Running()) << agent.process().Stderr();

  proxy.Set(FaultProxy::Mode::kPass);
  WaitDelivered(receiver, accepted, "flood-", 120s);
  // Room again once delivered.
  std::string late = "flood-late-" + pad;
  EXPECT_TRUE(WaitFor([&] { return agent.Post(late); }, 30s));
  accepted.insert(late);
  WaitDelivered(receiver, accepted, "flood-", 60s);
  Tally t = Report("intake flood", accepted, receiver.Messages(), "flood-");
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
}

TEST(FaultLoadTest, SigtermUnderLoadDeliversEveryAcceptedRecord) {
  TempDir dir;
  Receiver receiver;
  Agent agent(dir, fmt::format("http://127.0.0.1:{}", receiver.port()));
  ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();

  std::mutex mu;
  std::set<std::string> accepted;
  std::atomic<bool> done{false};
  std::atomic<int> accepted_count{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !done; ++i) {
        std::string m = fmt::format("term-{}-{}", w, i);
        if (agent.Post(m)) {
          std::lock_guard lock(mu);
          accepted.insert(m);
          ++accepted_count;
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  // The stop must land while records are still streaming in: wait until
  // more than 300 were accepted, then signal with both writers still posting.
  EXPECT_TRUE(WaitFor([&] { return accepted_count > 300; }, 60s));
  agent.process().Signal(SIGTERM);
  int status = agent.process().Wait(40s);
  done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(status, 0) << agent.process().Stderr();

  Tally t = Report("sigterm under load", accepted, receiver.Messages(), "term-");
  EXPECT_GT(t.sent, 300);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
}

// The queue lives in memory only: what a kill -9 takes with it is exactly
// what had been accepted and not yet delivered, and a new agent neither
// resends nor duplicates anything.
TEST(FaultLoadTest, KillNineLosesWhatWasNotYetDelivered) {
  TempDir dir;
  Receiver receiver;
  FaultProxy proxy(receiver.port());
  std::set<std::string> delivered, pending;
  {
    Agent agent(dir, proxy.url());
    ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();
    for (int i = 0; i < 20; ++i) {
      std::string m = fmt::format("kill-delivered-{}", i);
      if (agent.Post(m)) delivered.insert(m);
    }
    WaitDelivered(receiver, delivered, "kill-delivered-", 20s);
    proxy.Set(FaultProxy::Mode::kDown);
    for (int i = 0; i < 20; ++i) {
      std::string m = fmt::format("kill-pending-{}", i);
      if (agent.Post(m)) pending.insert(m);
    }
    agent.process().Signal(SIGKILL);
    EXPECT_EQ(agent.process().Wait(), 128 + SIGKILL);
  }
  proxy.Set(FaultProxy::Mode::kPass);
  Agent again(dir, proxy.url());
  ASSERT_TRUE(again.WaitReady()) << again.process().Stderr();
  ASSERT_TRUE(again.Post("kill-after"));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& m : receiver.Messages()) {
      if (m == "kill-after") return true;
    }
    return false;
  }, 30s));

  std::vector<std::string> messages = receiver.Messages();
  Tally before = Report("kill -9: delivered before", delivered, messages, "kill-delivered-");
  Tally after = Report("kill -9: queued at the kill", pending, messages, "kill-pending-");
  EXPECT_EQ(before.lost, 0);
  EXPECT_EQ(before.duplicated, 0);
  EXPECT_EQ(after.sent, 20);
  EXPECT_EQ(after.lost, after.sent);
}

}  // namespace
}  // namespace qcla::testing::fault
