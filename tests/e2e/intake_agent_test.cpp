// The agent binary end to end: messages posted to its intake endpoint and
// files written into its report directories reach the local receiver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/fixtures.h"

namespace qcla {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;
using testing::WaitFor;

// Runs curl and returns what it printed (the response body).
std::string Curl(const std::vector<std::string>& args) {
  // The -s flag keeps progress output away so stdout holds only the response body, and --max-time
  // 20 makes curl give up before the 30 s wait below runs out.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess curl(argv);
  // A failed or timed-out request fails the test here, and whatever curl printed is still
  // returned.
  EXPECT_EQ(curl.Wait(30s), 0) << curl.Stderr();
  return curl.Stdout();
}

class IntakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With port 0 the receiver chooses its own port and prints it on stdout; the regex below reads
    // it back as the receiver URL.
    receiver = std::make_unique<Subprocess>(std::vector<std::string>{QCLA_RECEIVER_BINARY, "--port", "0"});
    std::smatch m;
    ASSERT_TRUE(WaitFor([&] {
      std::string out = receiver->Stdout();
      if (!std::regex_search(out, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) return false;
      receiverUrl = "http://127.0.0.1:" + m[1].str();
      return true;
    })) << receiver->Stderr();
    // The intake port is chosen before the agent starts, so a test can occupy it first, as the
    // taken-port test does.
    intakePort = testing::FreePort();
    // The report directory must exist before the agent starts, because its configuration names
    // reports/in/ as a directory to watch.
    std::filesystem::create_directory(reports / "in");
  }

  // Starts the agent; `listening` says whether its endpoint should come up.
  void StartAgent(bool listening = true) {
    std::string config = dir / "config.yml";
    // TRACE logging and the fixed stream names give the log and record lines that the tests search
    // for.
    testing::WriteFile(config, "quv_cloud_log_url: " + receiverUrl + "\napi_key: e2e-key\nno_detach: true\n" +
                                   "log_levels: \"<root>=TRACE\"\nhostname: e2e-host\n" +
                                   "listen_address: 127.0.0.1:" + std::to_string(intakePort) + "\n" +
                                   "data_directory: " + (dir / "spool") + "\n" +
                                   "report_directories:\n  - path: " + reports.path() +
                                   "/in/\n    streamUuid: report-stream\n");
    agent = std::make_unique<Subprocess>(std::vector<std::string>{QCLA_AGENT_BINARY, "--configfile", config});
    // When the port is held, the agent is expected to log the refusal and keep running, so the
    // wait looks for that line instead.
    std::string expected = listening ? "Listening on port " + std::to_string(intakePort) + " for incoming messages"
                                     : "Unable to listen for incoming messages: ";
    ASSERT_TRUE(WaitFor([&] { return agent->Stderr().find(expected) != std::string::npos; })) << agent->Stderr();
  }

  // Writes a report file until the receiver has its record: the watch on the
  // directory is added by the watcher's thread shortly after the start-up
  // lines, and a write before it would not be seen.
  bool WriteReportUntilReceived(const std::string& path, const std::string& content,
                                const std::string& message) {
    // Each write is followed by up to 6 s of checking, so within the 30 s deadline the file is
    // written at most five times.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      testing::WriteFile(path, content);
      if (WaitFor([&] { return Received(message, "report-stream"); }, 6s)) return true;
    }
    return false;
  }

  // Whether the receiver has a record with this message and stream.
  bool Received(const std::string& message, const std::string& stream) {
    // Both substrings are searched across the whole record list, so they may come from different
    // records.
    std::string records = Curl({receiverUrl + "/records"});
    return records.find("\"message\":\"" + message + "\"") != std::string::npos &&
           records.find("\"streamUuid\":\"" + stream + "\"") != std::string::npos;
  }

  void TearDown() override {
    if (agent) {
      // SIGTERM asks for an orderly stop, and the agent must exit with code 0 within 30 s.
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
    }
  }

  TempDir dir;
  TempDir reports;
  std::unique_ptr<Subprocess> receiver;
  std::unique_ptr<Subprocess> agent;
  std::string receiverUrl;
  int intakePort = 0;
};

TEST_F(IntakeAgentTest, PostedMessagesAndReportFilesReachTheService) {
  StartAgent();
  std::string base = "http://127.0.0.1:" + std::to_string(intakePort);
  EXPECT_EQ(Curl({"-d", "streamUuid=posted-stream&message=hello+from+curl", base + "/"}),
            R"({"success":true,"error_message":""})");
  EXPECT_EQ(Curl({base + "/"}), R"({"success":false,"error_message":"HTTP Method \"GET\" is not allowed, only POST"})");
  // Delivery runs every five seconds.
  EXPECT_TRUE(WaitFor([&] { return Received("hello from curl", "posted-stream"); }, 30s));
  // The file holds leading spaces and a newline, but the record is expected to carry only the
  // words.
  EXPECT_TRUE(WriteReportUntilReceived(reports / "in/report.txt", "  nightly report\n", "nightly report"));
  std::string log = agent->Stderr();
  EXPECT_NE(log.find("Watching report directory: " + reports.path() + "/in/\n"), std::string::npos);
  EXPECT_NE(log.find("Forwarding report file: " + reports.path() + "/in/report.txt\n"), std::string::npos);
  // The configured API key must never appear in the agent's log.
  EXPECT_EQ(log.find("e2e-key"), std::string::npos);
}

TEST_F(IntakeAgentTest, MessagesAcceptedBeforeStopAreDelivered) {
  StartAgent();
  std::string base = "http://127.0.0.1:" + std::to_string(intakePort);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Curl({"-d", "streamUuid=s&message=m" + std::to_string(i), base + "/"}),
              R"({"success":true,"error_message":""})");
  }
  agent->Signal(SIGTERM);  // the final flush sends what was accepted
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  // Resetting the pointer keeps TearDown from signalling and waiting on the process a second time.
  agent.reset();
  std::string records = Curl({receiverUrl + "/records"});
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(records.find("\"message\":\"m" + std::to_string(i) + "\""), std::string::npos) << i;
  }
}

TEST_F(IntakeAgentTest, TakenPortIsReportedAndTheOtherSourcesRunOn) {
  // Another process holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(intakePort));
  // Binding and listening on the chosen intake port before the agent starts leaves the agent
  // unable to listen there.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  StartAgent(/*listening=*/false);
  // The report file still arriving shows that the other sources keep running without the intake
  // endpoint.
  EXPECT_TRUE(WriteReportUntilReceived(reports / "in/report.txt", "still forwarded", "still forwarded"));
  std::string log = agent->Stderr();
  // The refused port must be logged at the CRITICAL level.
  EXPECT_NE(log.find("CRITICAL  "), std::string::npos);
  EXPECT_EQ(log.find("Listening on port"), std::string::npos);
  ::close(holder);
}

}  // namespace
}  // namespace qcla
