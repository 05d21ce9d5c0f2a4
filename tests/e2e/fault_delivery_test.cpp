// Faults of the log service while records keep coming in through the
// intake endpoint: the service down (connections reset), answering 500,
// accepting the connection and never answering, and closing the connection
// in the middle of the request. The agent keeps every accepted record
// through the fault and delivers each once when the service is back. When
// the service stores a batch but its answer is lost, the batch is sent
// again: duplicates, never losses.
//
// The windows are shorter than a real outage: what matters is that several
// delivery attempts fail in a row (the back-off starts at 5 s and doubles),
// including, for the silent service, one that runs into the 15 s limit of
// an exchange; a longer outage only adds more of the same attempts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "fault_rig.h"

namespace qcla::testing::fault {
namespace {

struct ServiceFault {
  const char* name;
  FaultProxy::Mode mode;
  std::chrono::seconds window;
  bool duplicates;  // the service stored batches whose answer was lost
};

void PrintTo(const ServiceFault& f, std::ostream* os) { *os << f.name; }

class ServiceFaultTest : public ::testing::TestWithParam<ServiceFault> {};

TEST_P(ServiceFaultTest, AcceptedRecordsArriveOnceAfterTheFault) {
  const ServiceFault& fault = GetParam();
  TempDir dir;
  Receiver receiver;
  FaultProxy proxy(receiver.port());
  Agent agent(dir, proxy.url());
  ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();

  const std::string prefix = fmt::format("{}-", fault.name);
  std::set<std::string> accepted;
  int next = 0;
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string m = fmt::format("{}{}", prefix, next++);
      if (agent.Post(m)) accepted.insert(m);
    }
  };

  post(20);
  ASSERT_TRUE(WaitFor([&] { return receiver.Messages().size() >= 20; }, 20s));
  // Let the answer of that delivery reach the agent before the fault begins.
  std::this_thread::sleep_for(1s);

  proxy.Set(fault.mode);
  auto end = std::chrono::steady_clock::now() + fault.window;
  while (std::chrono::steady_clock::now() < end) {
    post(5);
    std::this_thread::sleep_for(250ms);
  }
  proxy.Set(FaultProxy::Mode::kPass);
  post(20);

  WaitDelivered(receiver, accepted, prefix, 120s);
  Tally t = Report(fmt::format("service {}", fault.name), accepted, receiver.Messages(), prefix);
  // Reset connections never reach the proxy's handlers.
  if (fault.mode != FaultProxy::Mode::kDown) {
    EXPECT_GT(proxy.faulted(), 0) << "no delivery attempt met the fault";
  }
  EXPECT_EQ(t.sent, next) << "the intake endpoint refused records";
  EXPECT_EQ(t.lost, 0);
  if (fault.duplicates) {
    // Each lost answer repeats at most the records of one batch, and a
    // record sent while the fault lasts may meet it more than once (the
    // retry after the back-off can lose its answer too).
    EXPECT_GT(t.duplicated, 0);
    EXPECT_LE(t.duplicated, static_cast<long>(proxy.faulted()) * t.sent);
  } else {
    EXPECT_EQ(t.duplicated, 0);
  }
  if (fault.mode == FaultProxy::Mode::kSilent) {
    // The attempt that met the silent service ended by the exchange's limit.
    EXPECT_NE(agent.process().Stderr().find("timed out"), std::string::npos)
        << agent.process().Stderr();
  }
  EXPECT_TRUE(agent.process().Running()) << agent.process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServiceFaultTest,
    ::testing::Values(ServiceFault{"down", FaultProxy::Mode::kDown, 20s, false},
                      ServiceFault{"status500", FaultProxy::Mode::kStatus500, 10s, false},
                      ServiceFault{"silent", FaultProxy::Mode::kSilent, 22s, false},
                      ServiceFault{"cut", FaultProxy::Mode::kCut, 8s, false},
                      ServiceFault{"answerlost", FaultProxy::Mode::kLoseAnswer, 8s, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qcla::testing::fault
