// The agent binary following a file across its own restarts: killed with
// SIGKILL while a writer appends, stopped while lines are written, stopped
// while the file is rotated (rename + create). Each agent of a case shares
// one data directory, so the second finds where the first stood. Every
// line is numbered, so losses and repeats are counted at the receiver.
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fault_rig.h"
#include "support/fixtures.h"

namespace qcla::testing::fault {
namespace {

std::string Lines(const std::string& prefix, int from, int to, std::set<std::string>& written) {
  std::string bytes;
  for (int i = from; i < to; ++i) {
    std::string line = fmt::format("{}-{}", prefix, i);
    bytes += line + "\n";
    written.insert(line);
  }
  return bytes;
}

// Starts an agent following `path` and waits until it reads the file.
// `extraYaml` is added to its configuration.
std::unique_ptr<Agent> Follow(const TempDir& dir, const Receiver& receiver,
                              const std::string& path, const std::string& extraYaml = "") {
  auto agent = std::make_unique<Agent>(
      dir, fmt::format("http://127.0.0.1:{}", receiver.port()),
      fmt::format("files:\n  - path: \"{}\"\n    streamUuid: \"restart-stream\"\n{}", path,
                  extraYaml));
  EXPECT_TRUE(agent->WaitFollowing(path)) << agent->process().Stderr();
  return agent;
}

// The index in `messages` of the first and last one starting with `prefix`.
std::pair<long, long> Span(const std::vector<std::string>& messages, const std::string& prefix) {
  long first = -1, last = -1;
  for (long i = 0; i < static_cast<long>(messages.size()); ++i) {
    if (!messages[static_cast<size_t>(i)].starts_with(prefix)) continue;
    if (first < 0) first = i;
    last = i;
  }
  return {first, last};
}

TEST(TailRestartTest, KilledWhileAWriterAppendsLosesNoLine) {
  TempDir dir;
  const std::string path = dir / "app.log";
  WriteFile(path, "");
  Receiver receiver;
  auto agent = Follow(dir, receiver, path);
  std::set<std::string> written;
  std::atomic<int> progress{0};
  constexpr int kLines = 20000;
  std::thread writer([&] {
    // A few seconds of writing, in small appends, so that the kill lands
    // in the middle of it.
    std::set<std::string> mine;
    for (int i = 0; i < kLines; i += 50) {
      AppendFile(path, Lines("killed", i, i + 50, mine));
      progress = i + 50;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    written = std::move(mine);
  });
  // Some of what was read has been delivered, the rest waits in the spool.
  WaitFor([&] { return receiver.Messages().size() >= 1000; }, 20s);
  WaitFor([&] { return progress >= kLines / 2; }, 20s);
  EXPECT_LT(progress, kLines);
  agent->process().Signal(SIGKILL);
  EXPECT_EQ(agent->process().Wait(10s), 128 + SIGKILL);
  writer.join();

  agent = Follow(dir, receiver, path);
  WaitDelivered(receiver, written, "killed-", 60s);
  Tally t = Report("tail kill -9 under a writer", written, receiver.Messages(), "killed-");
  EXPECT_EQ(t.sent, kLines);
  EXPECT_EQ(t.lost, 0);
  // At most the batches that were on their way: 8 requests of 500 by default.
  EXPECT_LE(t.duplicated, 8 * 500);
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
}

// What happens to the file while no agent runs.
struct StoppedCase {
  const char* name;
  int signal;       // how the first agent ends
  bool rotate;      // the file is renamed and a new one created at the path
  long duplicated;  // at most this many lines arrive twice
};

class TailStoppedTest : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(TailStoppedTest, LinesWrittenWhileStoppedArriveOnce) {
  const StoppedCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "app.log";
  WriteFile(path, "");
  Receiver receiver;
  std::set<std::string> before, during, renamed, created;
  {
    auto agent = Follow(dir, receiver, path);
    // Lines the agent read and delivered, some through a kept partial line.
    AppendFile(path, Lines("before", 0, 100, before) + "before-1");
    std::this_thread::sleep_for(300ms);
    AppendFile(path, "00\n");
    before.insert("before-100");
    ASSERT_TRUE(WaitDelivered(receiver, before, "before-", 30s));
    // A line the agent holds as a partial line when it stops: neither a stop
    // nor a kill sends it; the next start reads it whole.
    AppendFile(path, "during-unfinished");
    // Delivered progress is saved once a second: let it be saved, so that
    // nothing delivered is sent again.
    std::this_thread::sleep_for(1500ms);
    agent->process().Signal(c.signal);
    EXPECT_EQ(agent->process().Wait(30s), c.signal == SIGKILL ? 128 + SIGKILL : 0)
        << agent->process().Stderr();
  }
  AppendFile(path, "-end\n" + Lines("during", 0, 200, during));
  during.insert("during-unfinished-end");
  if (c.rotate) {
    ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
    AppendFile(path + ".1", Lines("renamed", 0, 50, renamed));
    WriteFile(path, Lines("created", 0, 100, created));
  }
  auto agent = Follow(dir, receiver, path);
  std::set<std::string> all = before;
  for (auto* s : {&during, &renamed, &created}) all.insert(s->begin(), s->end());
  EXPECT_TRUE(WaitDelivered(receiver, all, "", 30s)) << agent->process().Stderr();
  // Anything the first agent left unsent would also show up late: wait a
  // delivery period for it.
  std::this_thread::sleep_for(6s);
  std::vector<std::string> got = receiver.Messages();
  Tally t = Report(std::string("tail stopped: ") + c.name, all, got, "");
  EXPECT_EQ(t.lost, 0);
  EXPECT_LE(t.duplicated, c.duplicated);
  EXPECT_EQ(std::count(got.begin(), got.end(), "during-unfinished"), 0);
  if (c.rotate) {
    // The renamed file is read to its end before the new one.
    EXPECT_LT(Span(got, "renamed-").second, Span(got, "created-").first);
    EXPECT_LT(Span(got, "during-").second, Span(got, "created-").first);
  }
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailStoppedTest,
    ::testing::Values(StoppedCase{"stop, append", SIGTERM, false, 0},
                      StoppedCase{"stop, append, rotate", SIGTERM, true, 0},
                      StoppedCase{"kill -9, append, rotate", SIGKILL, true, 0}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::string out;
      for (char ch : n) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return out;
    });

// A small memory bound: a few lines start a delivery at once instead of at
// the next 5-second flush.
constexpr const char* kQuickFlush = "max_queue_bytes: 4096\n";

// Two rotations while no agent ran (f.log -> f.log.1 -> f.log.2, a new
// f.log each time): the saved file is read on from its offset, then the
// generation between, then the new file, each line once.
TEST(TailRestartTest, EveryGenerationRotatedWhileStoppedIsRead) {
  TempDir dir;
  const std::string path = dir / "f.log";
  WriteFile(path, "");
  Receiver receiver;
  std::set<std::string> all, saved, middle, current;
  {
    // Read now or after the restart: either way from the file saved.
    auto agent = Follow(dir, receiver, path, kQuickFlush);
    AppendFile(path, Lines("before", 0, 50, all));
    agent->process().Signal(SIGTERM);
    EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
  }
  AppendFile(path, Lines("saved", 0, 20, saved));
  ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
  WriteFile(path, Lines("middle", 0, 50, middle));
  ASSERT_EQ(0, std::rename((path + ".1").c_str(), (path + ".2").c_str()));
  ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
  WriteFile(path, Lines("current", 0, 50, current));
  auto agent = Follow(dir, receiver, path, kQuickFlush);
  for (auto* s : {&saved, &middle, &current}) all.insert(s->begin(), s->end());
  EXPECT_TRUE(WaitDelivered(receiver, all, "", 30s)) << agent->process().Stderr();
  std::vector<std::string> got = receiver.Messages();
  Tally t = Report("tail rotated twice while stopped", all, got, "");
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_LT(Span(got, "saved-").second, Span(got, "middle-").first);
  EXPECT_LT(Span(got, "middle-").second, Span(got, "current-").first);
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
}

// The followed file lost its tail while no agent ran (a power cut took the
// writer's unsynced bytes): the start resumes at its new end with one
// WARNING, so nothing read before is sent again and the writer's next
// lines arrive whole.
TEST(TailRestartTest, AFileThatLostItsTailWhileStoppedResumesAtItsNewEnd) {
  TempDir dir;
  const std::string path = dir / "app.log";
  WriteFile(path, "");
  Receiver receiver;
  std::set<std::string> kept, fresh;
  {
    auto agent = Follow(dir, receiver, path, kQuickFlush);
    AppendFile(path, Lines("kept", 0, 300, kept));
    ASSERT_TRUE(WaitDelivered(receiver, kept, "kept-", 30s));
    agent->process().Signal(SIGTERM);
    EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  ASSERT_EQ(0, ::truncate(path.c_str(), 2001));  // inside a line, past the checked head
  auto agent = Follow(dir, receiver, path, kQuickFlush);
  AppendFile(path, Lines("new", 0, 50, fresh));
  EXPECT_TRUE(WaitDelivered(receiver, fresh, "new-", 30s)) << agent->process().Stderr();
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(30s), 0) << agent->process().Stderr();
  std::vector<std::string> got = receiver.Messages();
  std::set<std::string> all = kept;
  all.insert(fresh.begin(), fresh.end());
  Tally t = Report("tail lost its tail while stopped", all, got, "");
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(got.size(), all.size());
  const std::string warning = fmt::format("{} is {} bytes shorter than when it was read last", path,
                                          st.st_size - 2001);
  const std::string log = agent->process().Stderr();
  const size_t at = log.find(warning);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace qcla::testing::fault
