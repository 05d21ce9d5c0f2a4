// Shared by the slow query tests that talk to the real server: one MariaDB
// server for the whole test binary (started by a test environment), and a
// fixture that polls it with a fake clock while capturing the agent's log
// and standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/outbound_queue.h"
#include "logging/logger.h"
#include "sources/slow_query/slow_query_poller.h"
#include "support/fixtures.h"
#include "support/mariadb_server.h"
#include "support/take_all.h"

namespace qcla::testing {

using namespace slow_query;  // the source under test

inline MariaDbServer& SharedServer() {
  static MariaDbServer server;
  return server;
}

class SharedServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string err = SharedServer().Start();
    ASSERT_EQ(err, "") << "the slow query tests need their own MariaDB server";
  }
  void TearDown() override { SharedServer().Stop(); }
};

// Starts the shared server again when a test that stopped it ends, however
// it ends.
struct RestartServerAtEnd {
  ~RestartServerAtEnd() { EXPECT_EQ(SharedServer().Start(), ""); }
};

class SlowQueryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedServer().running()) << "the shared server did not start";
    ASSERT_EQ(SharedServer().UseSlowLog(MariaDbServer::kThirteenColumns), "");
    config.AwsInstanceId = "i-0123456789abcdef0";
    config.Hostname = "agent-host";
    logging::ResetForTest();
    ASSERT_TRUE(logging::ApplyLevelSpec("<root>=TRACE").ok());
    logFd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    logging::SetDestinationForTest(logFd);
  }

  void TearDown() override {
    logging::ResetForTest();
    ::close(logFd);
    std::string everything = log() + stdoutText;
    EXPECT_EQ(everything.find(MariaDbServer::kPassword), std::string::npos)
        << "the password leaked into the agent's output";
  }

  RDSInstance reader() const {
    return {"127.0.0.1", MariaDbServer::kUser, MariaDbServer::kPassword, "stream-slow"};
  }

  SlowQueryOptions options() {
    SlowQueryOptions o;
    o.clock = [this] { return now; };
    return o;
  }

  // One poll of `poller` at `at`; returns the records it queued and keeps
  // what it wrote to standard output.
  std::vector<LogMessage> pollAt(SlowQueryPoller& poller, std::chrono::system_clock::time_point at) {
    now = at;
    std::string outPath = dir / "stdout";
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(out, STDOUT_FILENO);
    poller.PollOnce();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(out);
    stdoutText += ReadFile(outPath);
    std::vector<LogMessage> taken = testing::TakeAll(queue);
    size_t bytes = 0;
    for (const auto& m : taken) bytes += m.ByteSize();
    queue.Release(bytes);
    return taken;
  }

  std::string logPath() const { return dir / "agent.log"; }
  std::string log() const { return ReadFile(logPath()); }
  // The agent log's lines at `level` ("CRITICAL", "TRACE"), without the
  // date, time and source location.
  std::vector<std::string> logged(const std::string& level) const {
    std::vector<std::string> out;
    std::string text = log();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      // "YYYY-MM-DD hh:mm:ss LEVEL  file.cpp:42 message"
      if (line.size() < 21 || line.compare(20, level.size() + 1, level + " ") != 0) continue;
      size_t at = line.find(' ', 20 + level.size() + 2);
      out.push_back(at == std::string::npos ? "" : line.substr(at + 1));
    }
    return out;
  }

  TempDir dir;
  Config config;
  OutboundQueue queue;
  std::chrono::system_clock::time_point now;
  std::string stdoutText;
  int logFd = -1;
};

// 2019-03-04 hh:mm:ss UTC.
inline std::chrono::system_clock::time_point At(int h, int m, int s) {
  using namespace std::chrono;
  return sys_days{2019y / 3 / 4} + hours{h} + minutes{m} + seconds{s};
}

}  // namespace qcla::testing
