// One client connection of the intake endpoint: reads requests one after
// another (keep-alive, pipelining, chunked bodies, "Expect: 100-continue"),
// answers each with the handler's reply or a redirect, and closes itself
// when the client leaves, on a protocol error, or when reading a request
// takes longer than the time limit.
//
// Thread-safety: lives on the endpoint's loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/outbound_queue.h"
#include "sources/intake/intake_body.h"
#include "sources/intake/intake_handler.h"

namespace qcla::intake {

class Connection;

// What every connection of one endpoint shares. Owned by the endpoint;
// outlives its connections.
struct IntakeContext {
  RecordSink* sink = nullptr;
  RecordOrigin origin;
  // Time allowed for reading one request (header and body) and for
  // writing its reply.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
  std::unordered_set<Connection*> live;
  IntakeBudget budget;  // form body bytes of all connections together
  std::function<void()> connectionEnded;  // called after a connection left `live`

  // The Date header value for the current second.
  const std::string& date();

 private:
  std::time_t dateSecond = 0;
  std::string dateText;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, IntakeContext& context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request.
  void Run();
  // Closes the socket and cancels every pending operation.
  void Close();

 private:
  using Parser = boost::beast::http::request_parser<IntakeBody>;

  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  // Answers the current request; `bodyFailed` marks a form body that was
  // too large or unreadable, after which the connection is not reused.
  void answer(bool bodyFailed);
  void sendRedirect(const std::string& location);
  void sendBadRequest();
  void send(bool closeAfter);
  void onSent(boost::beast::error_code ec);
  // Stops sending, then drops what the client still sends for a short
  // while, so that it reads the reply instead of a connection reset.
  void lingerThenClose();
  void lingerRead();
  void armTimer();
  void onTimer(boost::beast::error_code ec);
  void extendDeadline() { deadline_ = std::chrono::steady_clock::now() + context_.timeLimit; }

  boost::asio::ip::tcp::socket socket_;
  IntakeContext& context_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<std::string> redirectTo_;  // location when the path is not clean
  std::string rawQuery_;                   // the current request's query, still encoded
  std::string out_;
  bool closeAfterSend_ = false;
  bool busy_ = false;  // the current request found no room in the budget
  bool closed_ = false;
};

}  // namespace qcla::intake
