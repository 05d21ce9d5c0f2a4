// What one client can make the intake endpoint hold: the parts of a
// request that are not body are bounded per request, and the bytes a
// connection buffers count against the endpoint's budget.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sources/intake/intake_server.h"
#include "sources/intake/raw_client.h"
#include "support/fixtures.h"
#include "support/take_all.h"

namespace qcla::intake {
namespace {

using namespace std::chrono_literals;
using qcla::testing::RawClient;

constexpr const char* kJsonOk = R"({"success":true,"error_message":""})";
constexpr const char* kFormHeader =
    "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n";

std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class IntakeBoundsTest : public ::testing::Test {
 protected:
  void StartServer(IntakeOptions options = {}) {
    options.listenAddress = "127.0.0.1:0";
    queue = std::make_unique<OutboundQueue>();
    server = std::make_unique<IntakeServer>(*queue, RecordOrigin{"i-0abc", "host-1"}, options);
    ASSERT_TRUE(server->Start().ok());
    port = server->port();
  }
  void TearDown() override {
    if (server) server->Stop();
  }

  std::unique_ptr<OutboundQueue> queue;
  std::unique_ptr<IntakeServer> server;
  int port = 0;
};

// Header block, chunk-size lines, chunk extensions and trailers together
// are bounded by 64 KiB: past it the request is answered 400 and the
// connection closed, however much more the client would send.
TEST_F(IntakeBoundsTest, WhatIsNotBodyIsBoundedTogether) {
  StartServer();
  const std::string chunked = std::string(kFormHeader) + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string form = "streamUuid=s&message=m";
  const std::string big(1 << 20, 'x');
  std::string manyChunks;  // 5 bytes around each byte of body
  for (int i = 0; i < 20000; ++i) manyChunks += "1\r\n&\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool ok;
  } cases[] = {
      {"a modest extension and trailer, CHUNKED in capitals",
       std::string(kFormHeader) + "Transfer-Encoding: CHUNKED\r\n\r\n" +
           fmt::format("{:x};a=b\r\n{}\r\n0\r\nX-T: {}\r\n\r\n", form.size(), form,
                       std::string(16 * 1024, 't')),
       true},
      {"a header block over the bound",
       std::string(kFormHeader) + "X-Pad: " + std::string(70 * 1024, 'p') + "\r\n" +
           fmt::format("Content-Length: {}\r\n\r\n{}", form.size(), form),
       false},
      {"a chunk extension of 1 MiB",
       chunked + fmt::format("{:x};e={}\r\n{}\r\n0\r\n\r\n", form.size(), big, form), false},
      {"a trailer of 1 MiB",
       chunked + fmt::format("{:x}\r\n{}\r\n0\r\nX-T: {}\r\n\r\n", form.size(), form, big), false},
      {"chunk lines that pass the bound together",
       chunked + fmt::format("{:x}\r\n{}\r\n", form.size(), form) + manyChunks + "0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    client.Send(c.request);  // may fail once the endpoint has answered and closed
    std::string response = client.ReadResponse();
    if (c.ok) {
      EXPECT_EQ(Body(response), kJsonOk) << c.name;
    } else {
      EXPECT_EQ(response.substr(0, 24), "HTTP/1.1 400 Bad Request") << c.name;
      EXPECT_TRUE(client.ClosedWithin(5s)) << c.name;
    }
  }
  EXPECT_EQ(testing::TakeAll(*queue).size(), 1u);
}

// The bytes a connection buffers for an unfinished header hold a share of
// the budget that form bodies use too: many connections holding large
// headers leave no room for a body, and the room comes back when they go.
TEST_F(IntakeBoundsTest, BufferedHeadersShareTheBodiesBudget) {
  IntakeOptions options;
  options.bufferBudget = 150000;
  StartServer(options);
  const std::string busy =
      R"({"success":false,"error_message":"The endpoint is busy, try again later"})";
  const std::string form = "streamUuid=s&message=" + std::string(60000, 'a');
  const std::string post =
      std::string(kFormHeader) + fmt::format("Content-Length: {}\r\n\r\n{}", form.size(), form);
  std::vector<std::unique_ptr<RawClient>> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(holding.back()->Send(std::string(kFormHeader) + "X-Pad: " + std::string(60000, 'p')));
  }
  // A body declared but not sent is refused at once when there is no room
  // for it; otherwise it is waited for, and the probe leaves.
  const std::string declared =
      std::string(kFormHeader) + fmt::format("Content-Length: {}\r\n\r\n", form.size());
  EXPECT_TRUE(testing::WaitFor([&] {
    RawClient probe(port);
    return probe.Send(declared) && Body(probe.ReadResponse(100ms)) == busy;
  })) << "the buffered headers left room for the body";
  holding.clear();
  EXPECT_TRUE(testing::WaitFor([&] {
    RawClient later(port);
    return later.Send(post) && Body(later.ReadResponse()) == kJsonOk;
  }));
  EXPECT_EQ(testing::TakeAll(*queue).size(), 1u);
}

}  // namespace
}  // namespace qcla::intake
