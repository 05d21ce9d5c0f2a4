// The agent under load and killed: the intake endpoint flooded while the
// service is down (the memory or spool bound holds, the overflow is refused,
// nothing accepted is lost), SIGTERM while records stream in (every accepted
// record is delivered by the final flush before the process exits 0), and
// kill -9 with records waiting (the spool keeps them for the next start).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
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

// The intake flooded while the service is down. In memory only, the queue
// bound holds and the overflow is refused; with a spool the whole outage
// waits on disk, and only a full spool refuses. Nothing accepted is lost,
// and memory does not grow with what waits on disk.
TEST(FaultLoadTest, FloodWhileTheServiceIsDownIsKeptUpToTheBoundAndLosesNothingAccepted) {
  constexpr long kBound = 64 * 1024;
  const std::string pad(10000, 'p');
  struct Case {
    const char* name;
    std::string yaml;
    bool refuses;
    long acceptedBound;  // bytes of accepted messages at most (0: no bound)
  } cases[] = {
      {"memory only", "data_directory: \"\"\n", true, kBound},
      {"spool", "", false, 0},
      {"small spool", "max_spool_bytes: 1048576\n", true, 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Receiver receiver;
    FaultProxy proxy(receiver.port());
    // A small allocator quarantine (when the agent is built with
    // AddressSanitizer), so that freed request buffers do not count as growth.
    Agent agent(dir, proxy.url(), fmt::format("max_queue_bytes: {}\n{}", kBound, c.yaml),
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

    long refused = 0, otherAnswers = 0;
    for (int i = 0; i < 2000; ++i) {  // 20 MB offered: 300 times the memory bound
      std::string m = fmt::format("flood-{}-{}", i, pad);
      Answer a = agent.Send(m);
      if (Agent::Accepted(a)) {
        accepted.insert(m);
      } else {
        ++refused;
        if (a.body.find("The message queue is full, try again later") == std::string::npos) {
          ++otherAnswers;
        }
      }
    }
    EXPECT_EQ(otherAnswers, 0) << "refusals that do not say the queue is full";
    long after = ResidentKiB(agent.process().pid());
    std::printf("flood (%s): accepted %zu refused %ld, resident %ld KiB -> %ld KiB\n", c.name,
                accepted.size(), refused, before, after);
    EXPECT_EQ(refused > 0, c.refuses);
    if (c.acceptedBound > 0) {
      EXPECT_LE(static_cast<long>(accepted.size()) * static_cast<long>(pad.size()),
                c.acceptedBound);
    }
    EXPECT_LT(after - before, 8 * 1024) << "KiB of growth while 20 MB were offered";
    ASSERT_TRUE(agent.process().Running()) << agent.process().Stderr();

    proxy.Set(FaultProxy::Mode::kPass);
    WaitDelivered(receiver, accepted, "flood-", 120s);
    // Room again once delivered.
    std::string late = "flood-late-" + pad;
    EXPECT_TRUE(WaitFor([&] { return agent.Post(late); }, 30s));
    accepted.insert(late);
    WaitDelivered(receiver, accepted, "flood-", 60s);
    Tally t = Report(std::string("intake flood, ") + c.name, accepted, receiver.Messages(),
                     "flood-");
    EXPECT_EQ(t.lost, 0);
    EXPECT_EQ(t.duplicated, 0);
  }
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

// The largest segment file of a spool.
std::string LargestSegment(const std::string& spool) {
  std::string best;
  uintmax_t size = 0;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    if (e.path().extension() == ".seg" && e.file_size() > size) {
      size = e.file_size();
      best = e.path();
    }
  }
  return best;
}

// kill -9 (or a stop) while the service answers 500: in memory only, the records
// accepted and not yet delivered die with the process; with a spool the
// next start delivers every one of them, and a spool damaged while the
// agent was down (bytes overwritten inside, garbage appended) costs only
// the records the damage touched, with an ERROR line naming the segment.
// An unusable data directory is said once at WARNING and the agent runs in
// memory only. What was delivered before the kill is never sent again.
TEST(FaultLoadTest, KillNineKeepsWhatTheSpoolAccepted) {
  const std::string pad(3000, 'k');  // 40 records over several 32 KiB blocks
  struct Case {
    const char* name;
    std::string yaml;  // {dir} is the test's folder
    bool kept;
    bool damage;
    const char* warning;
    int signal = SIGKILL;
  } cases[] = {
      {"memory only", "data_directory: \"\"\n", false, false, nullptr},
      {"spool", "", true, false, nullptr},
      {"damaged spool", "", true, true, nullptr},
      {"unusable data directory", "data_directory: \"{dir}/a-file/spool\"\n", false, false,
       "The data directory cannot be used, records are kept in memory only: "},
      // A stop that cannot deliver says what it kept.
      {"spool, SIGTERM", "", true, false,
       "40 records wait in the spool in ", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "a-file", "not a directory\n");
    std::string yaml = c.yaml;
    if (auto at = yaml.find("{dir}"); at != std::string::npos) yaml.replace(at, 5, dir.path());
    Receiver receiver;
    FaultProxy proxy(receiver.port());
    std::set<std::string> delivered, pending;
    {
      Agent agent(dir, proxy.url(), yaml);
      ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();
      for (int i = 0; i < 20; ++i) {
        std::string m = fmt::format("kill-delivered-{}", i);
        if (agent.Post(m)) delivered.insert(m);
      }
      WaitDelivered(receiver, delivered, "kill-delivered-", 20s);
      // Delivered progress is saved within a second.
      std::this_thread::sleep_for(1500ms);
      proxy.Set(FaultProxy::Mode::kStatus500);
      for (int i = 0; i < 40; ++i) {
        std::string m = fmt::format("kill-pending-{}-{}", i, pad);
        if (agent.Post(m)) pending.insert(m);
      }
      agent.process().Signal(c.signal);
      EXPECT_EQ(agent.process().Wait(40s), c.signal == SIGKILL ? 128 + SIGKILL : 0);
      std::string err = agent.process().Stderr();
      if (c.warning) {
        size_t at = err.find(c.warning);
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_NE(err.find(c.kept ? dir / "spool" : dir / "a-file", at), std::string::npos) << err;
        EXPECT_EQ(err.find(c.warning, at + 1), std::string::npos) << "said once\n" << err;
      }
    }
    std::string segment;
    if (c.damage) {
      segment = LargestSegment(dir / "spool");
      ASSERT_GT(std::filesystem::file_size(segment), 65536u) << segment;
      std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(40000);
      f << std::string(64, '\x5a');
      f.seekp(0, std::ios::end);
      f << "trailing garbage after the last record";
    }
    proxy.Set(FaultProxy::Mode::kPass);
    Agent again(dir, proxy.url(), yaml);
    ASSERT_TRUE(again.WaitReady()) << again.process().Stderr();
    ASSERT_TRUE(again.Post("kill-after"));
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& m : receiver.Messages()) {
        if (m == "kill-after") return true;
      }
      return false;
    }, 30s));
    if (c.kept && !c.damage) WaitDelivered(receiver, pending, "kill-pending-", 30s);

    std::vector<std::string> messages = receiver.Messages();
    Tally before = Report(std::string("kill -9, delivered before: ") + c.name, delivered, messages,
                          "kill-delivered-");
    Tally after = Report(std::string("kill -9, queued at the kill: ") + c.name, pending, messages,
                         "kill-pending-");
    EXPECT_EQ(before.lost, 0);
    EXPECT_EQ(before.duplicated, 0);
    EXPECT_EQ(after.sent, 40);
    EXPECT_EQ(after.duplicated, 0);
    if (!c.kept) {
      EXPECT_EQ(after.lost, after.sent);
    } else if (!c.damage) {
      EXPECT_EQ(after.lost, 0);
    } else {
      // One overwritten block holds about ten of these records.
      EXPECT_GT(after.lost, 0);
      EXPECT_LE(after.lost, 15);
      std::string err = again.process().Stderr();
      EXPECT_NE(err.find(" ERROR "), std::string::npos) << err;
      EXPECT_NE(err.find(std::filesystem::path(segment).filename().string()), std::string::npos)
          << err;
      EXPECT_TRUE(again.process().Running());
    }
  }
}

// Report files accepted while the service fails, then kill -9: the next
// start delivers every one of them.
TEST(FaultLoadTest, ReportFilesAcceptedBeforeAKillArriveAfterTheRestart) {
  TempDir dir;
  std::filesystem::create_directory(dir / "reports");
  const std::string yaml = fmt::format(
      "report_directories:\n  - path: \"{}\"\n    streamUuid: reports\n", dir / "reports");
  Receiver receiver;
  FaultProxy proxy(receiver.port());
  std::set<std::string> written;
  {
    // TRACE says when each report file was queued.
    Agent agent(dir, proxy.url(), yaml, {}, "<root>=TRACE");
    ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();
    ASSERT_TRUE(WaitFor([&] {
      return agent.process().Stderr().find("Watching report directory: ") != std::string::npos;
    }));
    proxy.Set(FaultProxy::Mode::kStatus500);
    for (int i = 0; i < 30; ++i) {
      std::string m = fmt::format("report-kill-{}", i);
      WriteFile(dir / ("reports/r" + std::to_string(i)), m);
      written.insert(m);
    }
    auto queued = [&] {
      std::string err = agent.process().Stderr();
      size_t n = 0;
      const std::string line = "Forwarding report file: ";
      for (size_t at = 0; (at = err.find(line, at)) != std::string::npos; at += line.size()) ++n;
      return n;
    };
    ASSERT_TRUE(WaitFor([&] { return queued() >= written.size(); }, 30s)) << queued();
    agent.process().Signal(SIGKILL);
    EXPECT_EQ(agent.process().Wait(40s), 128 + SIGKILL);
  }
  proxy.Set(FaultProxy::Mode::kPass);
  Agent again(dir, proxy.url(), yaml);
  ASSERT_TRUE(again.WaitReady()) << again.process().Stderr();
  WaitDelivered(receiver, written, "report-kill-", 30s);
  Tally t = Report("kill -9, report files", written, receiver.Messages(), "report-kill-");
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
}

}  // namespace
}  // namespace qcla::testing::fault
