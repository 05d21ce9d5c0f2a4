// The agent binary and a data directory it must not use: one held by
// another agent (its lock file removed or not), or one another user could
// write to. Each is one WARNING naming the directory and the reason, and
// the agent runs in memory only.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fault_rig.h"
#include "support/fixtures.h"

namespace qcla::testing {
namespace {

using namespace std::chrono_literals;
using fault::Agent;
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
