// A scripted HTTP(S) server on 127.0.0.1 for the delivery tests: every
// request is recorded and answered by the test's handler, one request per
// connection unless a reply keeps the connection. Closing it makes later
// connections be refused.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qcla::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering
  bool keepAlive = false;  // serve the next request on this connection
  // Say keep-alive but close the connection right after answering, as a
  // server whose idle time-out ends a kept connection.
  bool closeAfter = false;
  // Close the connection without answering, as a server that dropped it
  // just when the request came; the request is not recorded.
  bool drop = false;
  bool silent = false;  // never answer; the connection ends at Close()
};

struct TlsFiles {
  std::string certificateChain;  // PEM
  std::string privateKey;        // PEM
};

class HttpTestServer {
 public:
  using Handler = std::function<CannedReply(const SeenRequest&)>;

  // Listens on `port` (0: any free port).
  explicit HttpTestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt,
                          int port = 0)
      : handler_(std::move(handler)), acceptor_(io_) {
    namespace asio = boost::asio;
    if (tls) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->certificateChain);
      ssl_->use_private_key_file(tls->privateKey, asio::ssl::context::pem);
    }
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { acceptLoop(); });
  }

  ~HttpTestServer() { Close(); }

  int port() const { return port_; }
  std::string url() const {
    return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Connections accepted so far, and those still open.
  int connections() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  size_t openConnections() {
    std::lock_guard lock(mu_);
    return openFds_.size();
  }
  // The host names the TLS clients asked for (SNI), one per handshake.
  std::vector<std::string> serverNames() {
    std::lock_guard lock(mu_);
    return serverNames_;
  }

  // Stops listening (later connections are refused) and ends every
  // connection still open.
  void Close() {
    if (!accepting_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      quiet_.notify_all();
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mu_);
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      ++accepted_;
      openFds_.push_back(socket.native_handle());
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    int fd = socket.native_handle();
    if (ssl_) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *ssl_);
      boost::system::error_code ec;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) {
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(mu_);
          serverNames_.emplace_back(name != nullptr ? name : "");
        }
        exchange(stream);
      }
    } else {
      exchange(socket);
    }
    std::lock_guard lock(mu_);
    std::erase(openFds_, fd);
  }

  template <typename Stream>
  void exchange(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      if (!exchangeOne(stream, buffer)) return;
    }
  }

  // Serves one request; true when the connection stays open for the next.
  template <typename Stream>
  bool exchangeOne(Stream& stream, boost::beast::flat_buffer& buffer) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec) return false;
    const auto& req = parser.get();
    SeenRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    seen.body = req.body();
    CannedReply canned = handler_(seen);
    if (canned.drop) return false;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    if (canned.silent) {
      std::unique_lock lock(mu_);
      quiet_.wait(lock, [&] { return closing_; });
      return false;
    }
    if (canned.delay.count() > 0) std::this_thread::sleep_for(canned.delay);
    http::response<http::string_body> res{static_cast<http::status>(canned.status), 11};
    for (const auto& [name, value] : canned.headers) res.set(name, value);
    res.keep_alive(canned.keepAlive || canned.closeAfter);
    res.body() = canned.body;
    res.prepare_payload();
    http::write(stream, res, ec);
    return !ec && canned.keepAlive && !canned.closeAfter;
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::condition_variable quiet_;
  bool closing_ = false;
  int accepted_ = 0;
  std::vector<SeenRequest> seen_;
  std::vector<std::string> serverNames_;
  std::vector<std::thread> connections_;
  std::vector<int> openFds_;
};

}  // namespace qcla::testing
