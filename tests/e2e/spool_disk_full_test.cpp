// The agent binary with its data directory on a disk the spool fills
// itself (a small tmpfs, mounted by the test as root): it goes on once the
// service is back, and a stop ends within 10 s while the disk is full.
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
  ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();
  ASSERT_TRUE(WaitFor([&] {
    return agent.process().Stderr().find("Forwarding log file: " + log) != std::string::npos;
  })) << agent.process().Stderr();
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

}  // namespace
}  // namespace qcla::testing
