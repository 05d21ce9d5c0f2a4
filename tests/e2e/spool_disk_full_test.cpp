// The agent binary with its data directory on a disk the spool fills
// itself (a small tmpfs, mounted by the test as root): it goes on once the
// service is back, and a stop ends within 10 s while the disk is full.
// Also a spool filled to max_spool_bytes: its notices say who waits.
#include <signal.h>
#include <sys/statvfs.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "fault_rig.h"
#include "support/fixtures.h"
#include "support/small_disk.h"

namespace qcla::testing {
namespace {

using namespace std::chrono_literals;
using fault::Agent;
using fault::FaultProxy;
using fault::Receiver;

uint64_t FreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

void AppendLines(const std::string& path, int from, int to) {
  std::ofstream out(path, std::ios::app);
  for (int i = from; i < to; ++i) out << fmt::format("disk-{:06} {:0990}\n", i, i);
}

TEST(SpoolDiskFullTest, AFullDiskIsFreedByDeliveryAndAStopEndsSoon) {
  SmallDisk disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  Receiver receiver;
  FaultProxy proxy(receiver.port());
  std::string log = dir / "app.log";
  WriteFile(log, "");
  Agent agent(dir, proxy.url(),
              fmt::format("data_directory: \"{}\"\nmax_queue_bytes: 65536\n"
                          "files:\n  - path: {}\n    streamUuid: disk-stream\n",
                          disk / "spool", log));
  ASSERT_TRUE(agent.WaitFollowing(log)) << agent.process().Stderr();
  std::this_thread::sleep_for(500ms);

  // 2.5 MB of lines while the service is away: more than the disk holds.
  proxy.Set(FaultProxy::Mode::kDown);
  constexpr int kLines = 2500;
  AppendLines(log, 0, kLines);
  ASSERT_TRUE(WaitFor([&] {
    return agent.process().Stderr().find("is full") != std::string::npos;
  }, 30s)) << agent.process().Stderr();

  // The service back: every line arrives, the ones read after room came
  // back included.
  proxy.Set(FaultProxy::Mode::kPass);
  ASSERT_TRUE(WaitFor([&] {
    return receiver.Messages().size() >= static_cast<size_t>(kLines);
  }, 60s)) << receiver.Messages().size() << " of " << kLines << "\n" << agent.process().Stderr();
  std::set<std::string> got;
  for (const std::string& m : receiver.Messages()) got.insert(m.substr(0, 11));
  EXPECT_EQ(got.size(), static_cast<size_t>(kLines));

  // Away again, the disk full again: SIGTERM still ends the agent soon.
  proxy.Set(FaultProxy::Mode::kDown);
  AppendLines(log, kLines, 2 * kLines);
  // Full: less left than one read chunk's batch (64 KiB of lines, framed).
  ASSERT_TRUE(WaitFor([&] { return FreeBytes(disk.path()) < (160 << 10); }, 30s));
  std::this_thread::sleep_for(1s);
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(10s), 0) << agent.process().Stderr();
}

// A followed file fills the spool while the service is away: the WARNING
// says the followed files wait, not that the intake refuses (the posts
// that follow still fit, and are taken); posts that go in are no "room
// again" while the file waits; once delivery frees room and the file goes
// on, one INFO says so.
TEST(SpoolFullTest, TheNoticesSayWhoWaitsAndRoomComesOnceTheFileGoesOn) {
  TempDir dir;
  Receiver receiver;
  FaultProxy proxy(receiver.port());
  std::string log = dir / "app.log";
  WriteFile(log, "");
  Agent agent(dir, proxy.url(),
              fmt::format("max_spool_bytes: 262144\n"
                          "files:\n  - path: {}\n    streamUuid: full-stream\n",
                          log));
  ASSERT_TRUE(agent.WaitFollowing(log)) << agent.process().Stderr();
  std::this_thread::sleep_for(500ms);

  proxy.Set(FaultProxy::Mode::kDown);
  constexpr int kLines = 500;  // 500 KB: twice what the spool may hold
  AppendLines(log, 0, kLines);
  const std::string warning = "is full (max_spool_bytes reached, or the disk is full): ";
  ASSERT_TRUE(WaitFor([&] {
    return agent.process().Stderr().find(warning) != std::string::npos;
  }, 30s)) << agent.process().Stderr();
  EXPECT_NE(agent.process().Stderr().find(warning + "followed files wait until delivery frees "
                                          "room\n"),
            std::string::npos)
      << agent.process().Stderr();

  constexpr int kPosts = 20;
  int accepted = 0;
  for (int i = 0; i < kPosts; ++i) accepted += agent.Post(fmt::format("post-{}", i)) ? 1 : 0;
  // Posts still fit unless the chunk refused was smaller than one of them.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(agent.process().Stderr().find("has room again"), std::string::npos)
      << agent.process().Stderr();

  proxy.Set(FaultProxy::Mode::kPass);
  const size_t expected = static_cast<size_t>(kLines + accepted);
  ASSERT_TRUE(WaitFor([&] { return receiver.Messages().size() >= expected; }, 60s))
      << receiver.Messages().size() << " of " << expected << "\n"
      << agent.process().Stderr();
  EXPECT_EQ(receiver.Messages().size(), expected);
  std::string stderrText = agent.process().Stderr();
  const std::string room =
      accepted == kPosts ? "has room again: followed files go on\n"
                         : "has room again: followed files go on and the intake accepts posts\n";
  size_t at = stderrText.find(room);
  EXPECT_NE(at, std::string::npos) << stderrText;
  EXPECT_EQ(stderrText.find("has room again", at + 1), std::string::npos) << stderrText;
  EXPECT_EQ(stderrText.find("intake refuses"), std::string::npos) << stderrText;
}

}  // namespace
}  // namespace qcla::testing
