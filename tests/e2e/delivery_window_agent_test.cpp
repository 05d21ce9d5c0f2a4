// The agent binary with several batches on their way: a kill -9 while a
// batch has failed behind batches answered 200 sends again at most a
// window of batches, and a stop in front of a slow service ends in time
// and leaves the rest in the spool for the next start.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "delivery/ingest_service.h"
#include "fault_rig.h"
#include "support/fixtures.h"

namespace qcla::testing::fault {
namespace {

constexpr int kLines = 10000;  // 20 batches of 500

std::string Numbered(const std::string& prefix, std::set<std::string>& written) {
  std::string bytes;
  for (int i = 0; i < kLines; ++i) {
    std::string line = fmt::format("{}-{}", prefix, i);
    bytes += line + "\n";
    written.insert(line);
  }
  return bytes;
}

std::unique_ptr<Agent> Follow(const TempDir& dir, const std::string& url, const std::string& path,
                              const std::string& extraYaml = "") {
  auto agent = std::make_unique<Agent>(
      dir, url,
      fmt::format("files:\n  - path: \"{}\"\n    streamUuid: \"window-stream\"\n{}", path,
                  extraYaml));
  EXPECT_TRUE(agent->WaitFollowing(path)) << agent->process().Stderr();
  return agent;
}

// Batches are cut every 500 lines, so the eighth starts at line 3500: with
// a window of four it goes out with the seventh, ninth and tenth, and is
// answered 500 only after the ninth and tenth were answered 200. The kill
// comes during the back-off that follows. The next start sends again what
// follows the seventh batch (the cursor never passed the eighth): the
// ninth and tenth, and what else was on its way, at most a window.
TEST(DeliveryWindowAgentTest, KillNineAfterAFailedBatchResendsAtMostTheWindow) {
  TempDir dir;
  const std::string path = dir / "app.log";
  WriteFile(path, "");
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> answered;
  bool failed = false;
  IngestService first;
  first.SetBarrier(4, 300ms);
  first.SetAnswer([&](int, const std::vector<std::string>& messages) {
    if (messages.empty()) return 200;  // the connection check
    std::unique_lock lock(m);
    const std::string& head = messages.front();
    if (head == "kill-3500" && !failed) {
      cv.wait_for(lock, 20s, [&] { return answered.contains("kill-4000") && answered.contains("kill-4500"); });
      failed = true;
      return 500;
    }
    answered.insert(head);
    cv.notify_all();
    return 200;
  });
  std::set<std::string> written;
  {
    auto agent = Follow(dir, first.url(), path, "max_requests_in_flight: 4\n");
    AppendFile(path, Numbered("kill", written));
    // Every request answered, the failure among them: the agent backs off.
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(m);
      return failed && first.batches().size() == first.requests();
    }, 30s)) << agent->process().Stderr();
    agent->process().Signal(SIGKILL);
    EXPECT_EQ(agent->process().Wait(10s), 128 + SIGKILL);
  }
  std::vector<std::string> before = first.delivered();

  IngestService second;
  auto agent = Follow(dir, second.url(), path, "max_requests_in_flight: 4\n");
  auto all = [&] {
    std::vector<std::string> messages = before;
    for (auto& s : second.delivered()) messages.push_back(std::move(s));
    return messages;
  };
  ASSERT_TRUE(WaitFor([&] { return Count(written, all(), "kill-").lost == 0; }, 60s))
      << agent->process().Stderr();
  Tally t = Report("kill -9 behind a failed batch", written, all(), "kill-");
  EXPECT_EQ(t.lost, 0);
  EXPECT_GE(t.duplicated, 2 * 500) << "the ninth and tenth batches are sent again";
  EXPECT_LE(t.duplicated, 4 * 500) << "at most the window is sent again";
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
}

// A service that takes a second per batch, 10,000 lines in the spool, two
// requests at most on their way (so that 5 s cannot deliver them all), and
// SIGTERM: the agent delivers for 5 s, exits 0 within 10 s, says how many
// records wait, and the next start delivers every line.
TEST(DeliveryWindowAgentTest, AStopInFrontOfASlowServiceIsBoundedAndLosesNothing) {
  TempDir dir;
  const std::string path = dir / "app.log";
  WriteFile(path, "");
  std::set<std::string> written;
  std::vector<std::string> before;
  {
    Receiver slow({"--delay-ms", "1000"});
    auto agent = Follow(dir, fmt::format("http://127.0.0.1:{}", slow.port()), path,
                        "max_requests_in_flight: 2\n");
    AppendFile(path, Numbered("stop", written));
    ASSERT_TRUE(WaitFor([&] { return !slow.Messages().empty(); }, 20s))
        << agent->process().Stderr();
    auto start = std::chrono::steady_clock::now();
    agent->process().Signal(SIGTERM);
    EXPECT_EQ(agent->process().Wait(20s), 0) << agent->process().Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(agent->process().Stderr().find(" records wait in the spool in "), std::string::npos)
        << agent->process().Stderr();
    before = slow.Messages();
    EXPECT_LT(Count(written, before, "stop-").received, kLines) << "the stop left some behind";
  }
  Receiver fast;
  auto agent = Follow(dir, fmt::format("http://127.0.0.1:{}", fast.port()), path);
  auto all = [&] {
    std::vector<std::string> messages = before;
    for (auto& s : fast.Messages()) messages.push_back(std::move(s));
    return messages;
  };
  ASSERT_TRUE(WaitFor([&] { return Count(written, all(), "stop-").lost == 0; }, 60s))
      << agent->process().Stderr();
  Tally t = Report("stop in front of a slow service", written, all(), "stop-");
  EXPECT_EQ(t.lost, 0);
  EXPECT_LE(t.duplicated, 2 * 500);
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
}

}  // namespace
}  // namespace qcla::testing::fault
