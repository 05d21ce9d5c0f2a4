// The metrics endpoint under clients that connect and send nothing: they
// never keep a scraper out.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics_server.h"

namespace qcla::metrics {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class IdleClientsTest : public ::testing::Test {
 protected:
  void Serve(std::chrono::milliseconds idleLimit) {
    MetricsServerOptions options;
    options.listenAddress = "127.0.0.1:0";
    options.idleLimit = idleLimit;
    server = std::make_unique<MetricsServer>(
        options, [](std::string_view path) { return Page{200, "text/plain", std::string(path)}; });
    ASSERT_TRUE(server->Start().ok());
  }

  std::unique_ptr<tcp::socket> Connect() {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(server->port())));
    timeval limit{10, 0};
    setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return s;
  }

  // The whole answer to one request with "Connection: close".
  std::string Ask(tcp::socket& s, const std::string& method, const std::string& path) {
    asio::write(s, asio::buffer(method + " " + path +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    return ReadAll(s);
  }

  // What the server sends until it closes (empty when it closed at once).
  static std::string ReadAll(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  // The server closed the connection without a byte (rather than the
  // read giving up after its own 10 s).
  static bool ClosedWithoutAnswer(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out.empty() && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  asio::io_context io;
  std::unique_ptr<MetricsServer> server;
};

// 64 idle connections fill every place; the next client is still served at
// once, long before any idle limit, and the connection idle longest gave
// its place up.
TEST_F(IdleClientsTest, AFullEndpointClosesTheOldestIdleConnectionForANewClient) {
  Serve(60s);
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(Connect());
  std::this_thread::sleep_for(100ms);  // all 64 are taken before the scraper comes
  auto scraper = Connect();
  std::string answer = Ask(*scraper, "GET", "/health");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(ClosedWithoutAnswer(*idle.front()));
  // The others still hold their places: a request on the last one is served.
  EXPECT_NE(Ask(*idle.back(), "GET", "/metrics").find("\r\n\r\n/metrics"), std::string::npos);
}

// A connection that sends no byte of a request within the idle limit is
// closed; HEAD answers as GET does, with the length and without the body.
TEST_F(IdleClientsTest, IdleConnectionsEndAfterTheIdleLimitAndHeadHasNoBody) {
  Serve(300ms);
  auto idle = Connect();
  EXPECT_TRUE(ClosedWithoutAnswer(*idle));
  auto head = Connect();
  std::string answer = Ask(*head, "HEAD", "/metrics");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: 8\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
}

}  // namespace
}  // namespace qcla::metrics
