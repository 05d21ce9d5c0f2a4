// Delivery end to end: the server and the agent binary against the local
// receiver. Stopping delivers what is queued; a failed connection check
// keeps the agent from starting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "agent/server.h"
#include "logging/logger.h"
#include "support/fixtures.h"

namespace qcla {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;
using testing::WaitFor;

class Receiver {
 public:
  explicit Receiver(const std::string& apiKey)
      : process_({QCLA_RECEIVER_BINARY, "--port", "0", "--api-key", apiKey}) {
    std::smatch m;
    WaitFor([&] {
      std::string out = process_.Stdout();
      if (!std::regex_search(out, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) return false;
      url_ = "http://127.0.0.1:" + m[1].str();
      return true;
    });
  }
  const std::string& url() const { return url_; }

  boost::json::value Get(const std::string& path) {
    Subprocess curl({"/usr/bin/curl", "-s", "--max-time", "20", "--noproxy", "*", url_ + path});
    EXPECT_EQ(curl.Wait(30s), 0) << curl.Stderr();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(curl.Stdout(), ec);
    return ec ? boost::json::value() : v;
  }
  long Stat(const char* name) {
    boost::json::value v = Get("/stats");
    return v.is_object() ? static_cast<long>(v.at(name).as_int64()) : -1;
  }

 private:
  Subprocess process_;
  std::string url_;
};

TEST(DeliveryEndToEndTest, CloseDeliversEverythingQueued) {
  Receiver receiver("e2e-key");
  ASSERT_FALSE(receiver.url().empty());
  Config config;
  config.QuvCloudLogUrl = receiver.url();
  config.SetApiKey("e2e-key");
  config.NoDetach = true;
  // One request at a time, so that the order across batches is the queue's.
  config.MaxRequestsInFlight = 1;
  Server server(std::move(config));
  Status started;
  std::thread main([&] { started = server.Start(); });
  ASSERT_TRUE(WaitFor([&] { return receiver.Stat("pings") == 1; }));
  const int total = 1203;
  for (int i = 0; i < total; ++i) {
    ASSERT_TRUE(server.logMessages.Append(
        LogMessage{"1765000000", "i-e2e", "host", "line " + std::to_string(i), "s"}));
  }
  server.Close();
  server.Close();  // a second call does nothing
  main.join();
  EXPECT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(receiver.Stat("records"), total);
  boost::json::value records = receiver.Get("/records");
  ASSERT_TRUE(records.is_array());
  ASSERT_EQ(records.as_array().size(), size_t(total));
  for (int i = 0; i < total; ++i) {
    ASSERT_EQ(records.as_array()[i].at("message").as_string(), "line " + std::to_string(i));
  }
}

// When the service is gone at the stop, the records the final flush could
// not deliver are counted in one ERROR line.
TEST(DeliveryEndToEndTest, WhatTheFinalFlushCannotDeliverIsCounted) {
  TempDir dir;
  std::string logPath = dir / "agent.log";
  int fd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  logging::ResetForTest();
  logging::SetDestinationForTest(fd);
  auto receiver = std::make_unique<Receiver>("e2e-key");
  ASSERT_FALSE(receiver->url().empty());
  Config config;
  config.QuvCloudLogUrl = receiver->url();
  config.SetApiKey("e2e-key");
  config.NoDetach = true;
  config.MaxQueueBytes = 1 << 20;
  Server server(std::move(config));
  Status started;
  std::thread main([&] { started = server.Start(); });
  ASSERT_TRUE(WaitFor([&] { return receiver->Stat("pings") == 1; }));
  receiver.reset();  // the service goes away
  const int total = 7;
  for (int i = 0; i < total; ++i) {
    ASSERT_TRUE(server.logMessages.TryAppend(
        LogMessage{"1765000000", "i-e2e", "host", "line " + std::to_string(i), "s"}));
  }
  server.Close();
  main.join();
  logging::ResetForTest();
  ::close(fd);
  EXPECT_TRUE(started.ok()) << started.message();
  std::string log = testing::ReadFile(logPath);
  EXPECT_NE(log.find(" ERROR  server.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("7 records could not be delivered before exit\n"), std::string::npos) << log;
}

class AgentBinaryTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& url, const std::string& key) {
    std::string path = dir / "config.yml";
    intakePort = testing::FreePort();
    testing::WriteFile(path, "quv_cloud_log_url: " + url + "\napi_key: " + key +
                                 "\nno_detach: true\nlog_levels: \"<root>=INFO\"\n" +
                                 "listen_address: 127.0.0.1:" + std::to_string(intakePort) +
                                 "\ndata_directory: " + (dir / "spool") + "\n");
    return path;
  }
  TempDir dir;
  int intakePort = 0;
};

// The soft open-file limit of a running process, and its hard one.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::string limits = testing::ReadFile("/proc/" + std::to_string(pid) + "/limits");
  std::smatch m;
  if (!std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) return {};
  return {m[1].str(), m[2].str()};
}

// A record posted just after the start waits for the next 5 s tick; the
// signal must send it at once, in the final flush. SIGHUP and SIGPIPE do not
// end the agent, and it raised its open-file limit to the hard one.
TEST_F(AgentBinaryTest, SignalsDeliverWhatIsQueuedAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Receiver receiver("e2e-key");
    // Started with a low soft limit, as under a default 1024.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Subprocess agent({QCLA_AGENT_BINARY, "--configfile", WriteConfig(receiver.url(), "e2e-key")});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(WaitFor([&] {
      return agent.Stderr().find("Listening on port " + std::to_string(intakePort)) !=
             std::string::npos;
    })) << agent.Stderr();
    Subprocess post({"/usr/bin/curl", "-s", "--max-time", "20", "--noproxy", "*", "-d",
                     "streamUuid=s&message=last+words",
                     "http://127.0.0.1:" + std::to_string(intakePort) + "/"});
    ASSERT_EQ(post.Wait(30s), 0);
    auto [soft, hard] = OpenFileLimits(agent.pid());
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard);
    agent.Signal(SIGUSR1);  // ignored: it must not end the agent nor its signal handling
    agent.Signal(SIGHUP);
    agent.Signal(SIGPIPE);
    std::this_thread::sleep_for(100ms);  // a default action would have ended it by now
    EXPECT_TRUE(agent.Running());
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find(" Shutting down...\n"), std::string::npos) << agent.Stderr();
    boost::json::value records = receiver.Get("/records");
    ASSERT_TRUE(records.is_array());
    ASSERT_EQ(records.as_array().size(), 1u) << post.Stdout();
    EXPECT_EQ(records.as_array()[0].at("message").as_string(), "last words");
  }
}

TEST_F(AgentBinaryTest, AFailedConnectionCheckEndsWithStatus255) {
  Receiver receiver("right-key");
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string url;
    std::string wantLine;
  } cases[] = {
      {receiver.url(), "Failed to start server: Test connection to Quv Cloud Log \"" +
                           receiver.url() + "/ping/\" failed, reason: Invalid API key\n"},
      {closed, "Failed to start server: Post \"" + closed + "/ping/\": "},
  };
  for (const Case& c : cases) {
    Subprocess agent({QCLA_AGENT_BINARY, "--configfile", WriteConfig(c.url, "wrong-key")});
    EXPECT_EQ(agent.Wait(30s), 255) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find(c.wantLine), std::string::npos) << agent.Stderr();
    EXPECT_EQ(agent.Stderr().find("wrong-key"), std::string::npos) << "the key was logged";
  }
}

}  // namespace
}  // namespace qcla
