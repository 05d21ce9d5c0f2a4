// Replies of a hostile or broken service, written byte for byte by a raw
// socket: what of a reply is not body (header, chunk lines, trailers) is
// bounded, so no reply can grow the agent's memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "delivery/service_client.h"

namespace qcla::delivery {
namespace {

// Answers one request on 127.0.0.1 with `reply` as it is, then closes.
class RawService {
 public:
  explicit RawService(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ingest/"; }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    // The request: its header, then as many bytes as it declares.
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        size_t length = cl != std::string::npos ? std::stoul(in.substr(cl + 16)) : 0;
        if (in.size() >= end + 4 + length) break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string_view out = reply_;
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the client gave up on the reply
      out.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ReplyBoundsTest, WhatIsNotBodyIsBoundedTogether) {
  const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string kBig(1 << 20, 'x');
  std::string manyChunks;
  for (int i = 0; i < 20000; ++i) manyChunks += "1\r\na\r\n";  // 20000 body bytes, 100000 not
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  } cases[] = {
      {"a modest extension and trailer", kHead + "5;a=b\r\nhello\r\n0\r\nX-T: " +
                                             std::string(16 * 1024, 't') + "\r\n\r\n",
       true},
      {"a header block over the bound",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 * 1024, 'p') + "\r\nContent-Length: 0\r\n\r\n",
       false},
      {"a chunk extension of 1 MiB", kHead + "5;ext=" + kBig + "\r\nhello\r\n0\r\n\r\n", false},
      {"a trailer of 1 MiB", kHead + "5\r\nhello\r\n0\r\nX-T: " + kBig + "\r\n\r\n", false},
      {"chunk lines that pass the bound together", kHead + manyChunks + "0\r\n\r\n", false},
  };
  // Ingest replies (body not read) and connection-check replies alike.
  for (const Case& c : cases) {
    for (bool readBody : {false, true}) {
      RawService service(c.reply);
      auto client = ServiceClient::Create({});
      ASSERT_TRUE(client);
      auto reply = (*client)->PostForm(service.url(), "apiKey=a", readBody, false);
      if (c.ok) {
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
        EXPECT_EQ(reply->status, 200) << c.name;
        EXPECT_EQ(reply->body, readBody ? "hello" : "") << c.name;
      } else {
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().message(),
                  "Post \"" + service.url() +
                      "\": the reply's header, chunk lines and trailers are larger than 64 KiB")
            << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace qcla::delivery
