// The agent binary and a data directory it must not use: one held by
// another agent (its lock file removed or not), or one another user could
// write to. Each is one WARNING naming the directory and the reason, and
// the agent runs in memory only; one held by another agent is taken up
// once that agent has gone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fault_rig.h"
#include "support/fixtures.h"

namespace qcla::testing {
namespace {

using namespace std::chrono_literals;
using fault::Agent;
using fault::FaultProxy;
using fault::Receiver;

constexpr const char* kMemoryOnly =
    "The data directory cannot be used, records are kept in memory only: ";

std::string url(const Receiver& r) { return fmt::format("http://127.0.0.1:{}", r.port()); }

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DataDirectoryAgentTest, ASecondAgentIsRefusedEvenWithTheLockFileRemoved) {
  TempDir dir;
  TempDir other;
  Receiver receiver;
  std::string spool = dir / "spool";
  std::string yaml = fmt::format("data_directory: \"{}\"\n", spool);
  Agent first(dir, url(receiver), yaml);
  ASSERT_TRUE(first.WaitReady()) << first.process().Stderr();
  ASSERT_EQ(::unlink((spool + "/lock").c_str()), 0);

  Agent second(other, url(receiver), yaml);
  ASSERT_TRUE(second.WaitReady()) << second.process().Stderr();
  std::string err = second.process().Stderr();
  EXPECT_EQ(Count(err, fmt::format("{}{}: the data directory is in use by the agent with process "
                                   "id {}",
                                   kMemoryOnly, spool, first.process().pid())),
            1u)
      << err;
  EXPECT_EQ(err.find("delete"), std::string::npos) << err;
  // Both deliver: the second from memory.
  EXPECT_TRUE(first.Post("from-first"));
  EXPECT_TRUE(second.Post("from-second"));
  EXPECT_TRUE(WaitFor([&] { return receiver.Messages().size() >= 2; }, 20s));
  for (Agent* a : {&second, &first}) {
    a->process().Signal(SIGTERM);
    EXPECT_EQ(a->process().Wait(30s), 0) << a->process().Stderr();
  }
}

// The directory is held by another agent at the start; once that agent
// exits, the spool is taken up within the retry period (shortened here)
// while the service fails: what memory held, the batch kept for a retry
// included, goes there with the followed file's position. A kill -9 right
// after that loses nothing, and the next start sends nothing again that
// the memory-only part delivered.
TEST(DataDirectoryAgentTest, AHeldDirectoryIsTakenUpOnceFreeAndAKillNineAfterLosesNothing) {
  TempDir dir;
  TempDir holderDir;
  Receiver receiver;
  FaultProxy proxy(receiver.port());
  std::string spool = dir / "spool";
  std::string log = dir / "app.log";
  WriteFile(log, "");
  std::string yaml = fmt::format(
      "data_directory: \"{}\"\nfiles:\n  - path: \"{}\"\n    streamUuid: \"held-stream\"\n", spool,
      log);
  Agent holder(holderDir, url(receiver), fmt::format("data_directory: \"{}\"\n", spool));
  ASSERT_TRUE(holder.WaitReady()) << holder.process().Stderr();
  auto agent = std::make_unique<Agent>(dir, proxy.url(), yaml,
                                       std::map<std::string, std::string>{
                                           {"QCLA_SPOOL_RETRY_FOR_TEST", "1"}});
  ASSERT_TRUE(agent->WaitReady()) << agent->process().Stderr();
  EXPECT_EQ(Count(agent->process().Stderr(),
                  fmt::format("{}{}: the data directory is in use by the agent with process id "
                              "{}; it is tried again every 1 s",
                              kMemoryOnly, spool, holder.process().pid())),
            1u)
      << agent->process().Stderr();

  std::set<std::string> written;
  auto write = [&](const std::string& prefix, size_t n) {
    std::string lines;
    for (size_t i = 0; i < n; ++i) {
      std::string line = fmt::format("{}-{}", prefix, i);
      lines += line + "\n";
      written.insert(line);
    }
    AppendFile(log, lines);
  };
  // Delivered from memory only.
  write("memory", 300);
  ASSERT_TRUE(fault::WaitDelivered(receiver, written, "memory-", 30s));
  // Kept in memory while the service fails, when the spool is taken up.
  proxy.Set(FaultProxy::Mode::kStatus500);
  write("kept", 1500);
  ASSERT_TRUE(WaitFor([&] { return proxy.faulted() > 0; }, 20s));
  holder.process().Signal(SIGTERM);
  ASSERT_EQ(holder.process().Wait(30s), 0) << holder.process().Stderr();
  const std::string takenUp = fmt::format("The data directory {} can be used now: the ", spool);
  ASSERT_TRUE(WaitFor([&] { return Count(agent->process().Stderr(), takenUp) == 1; }, 20s))
      << agent->process().Stderr();
  std::string err = agent->process().Stderr();
  size_t moved = std::stoul(err.substr(err.find(takenUp) + takenUp.size()));
  EXPECT_GT(moved, 0u) << err;
  EXPECT_NE(err.find(" records kept in memory were moved to the spool, and new records go there"),
            std::string::npos)
      << err;
  agent->process().Signal(SIGKILL);
  EXPECT_EQ(agent->process().Wait(10s), 128 + SIGKILL);

  write("after", 300);
  proxy.Set(FaultProxy::Mode::kPass);
  agent = std::make_unique<Agent>(dir, proxy.url(), yaml);
  ASSERT_TRUE(agent->WaitReady()) << agent->process().Stderr();
  EXPECT_TRUE(fault::WaitDelivered(receiver, written, "", 60s));
  std::this_thread::sleep_for(1s);  // anything sent twice would come now
  fault::Tally t = fault::Report("spool taken up, then kill -9", written, receiver.Messages(), "");
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(agent->process().Stderr().find(kMemoryOnly), std::string::npos)
      << agent->process().Stderr();
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
}

TEST(DataDirectoryAgentTest, ADirectoryOthersMayWriteToIsNotUsed) {
  TempDir dir;
  Receiver receiver;
  std::string spool = dir / "shared";
  ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(spool.c_str(), 0777), 0);
  Agent agent(dir, url(receiver), fmt::format("data_directory: \"{}\"\n", spool));
  ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();
  std::string err = agent.process().Stderr();
  EXPECT_EQ(Count(err, fmt::format("{}{}: writable by group or others (mode 0777)", kMemoryOnly,
                                   spool)),
            1u)
      << err;
  EXPECT_TRUE(agent.Post("kept-in-memory"));
  EXPECT_TRUE(WaitFor([&] { return receiver.Messages().size() >= 1; }, 20s));
  EXPECT_FALSE(std::filesystem::exists(spool + "/checkpoint"));
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0) << agent.process().Stderr();
}

}  // namespace
}  // namespace qcla::testing
