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
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/outbound_queue.h"
#include "sources/intake/intake_body.h"
#include "sources/intake/intake_handler.h"

namespace qcla::intake {

class IntakeConnection;

// What of one request is not body (its header block, chunk-size lines
// with their extensions, trailers) together; also the most that a
// connection buffers unparsed. Past it the request is answered 400.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

// What every connection of one endpoint shares. Owned by the endpoint;
// outlives its connections.
struct IntakeContext {
  RecordSink* sink = nullptr;
  boost::asio::io_context* loop = nullptr;  // the endpoint's
  RecordOrigin origin;
  // Time allowed for reading one request (header and body) and for
  // writing its reply.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
  std::unordered_set<IntakeConnection*> live;
  // Form body bytes, read buffers and request heads of all connections
  // together.
  IntakeBudget budget;
  std::function<void()> connectionEnded;  // called after a connection left `live`
  std::function<void(std::string_view)> onReply;  // see IntakeOptions

  // The Date header value for the current second.
  const std::string& Date();
  // The record timestamp for the current second.
  const std::string& Timestamp();

  // Queues `record` for `from` with the others of this turn of the loop:
  // after the handlers that are ready now have run, all of them go to the
  // sink in one append (one spool write), and then each connection gets
  // its answer, in arrival order. With a single open connection the record
  // goes at once.
  void Submit(std::shared_ptr<IntakeConnection> from, LogMessage record);

 private:
  void Flush();

  std::time_t dateSecond = 0;
  std::string dateText;
  std::time_t stampSecond = 0;
  std::string stampText;
  // This turn's records and their connections, in arrival order.
  std::vector<LogMessage> batch;
  std::vector<std::shared_ptr<IntakeConnection>> waiting;
  bool flushPosted = false;
  // The previous turn's vectors, kept for their storage.
  std::vector<LogMessage> flushing;
  std::vector<std::shared_ptr<IntakeConnection>> answering;
  std::vector<char> accepted;
};

// The loop's own executor type, not the type-erased default: every
// asynchronous step of a request is dispatched through it.
using LoopExecutor = boost::asio::io_context::executor_type;
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;
using LoopTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>,
                                                    LoopExecutor>;

class IntakeConnection : public std::enable_shared_from_this<IntakeConnection> {
 public:
  IntakeConnection(LoopSocket socket, IntakeContext& context);
  ~IntakeConnection();
  IntakeConnection(const IntakeConnection&) = delete;
  IntakeConnection& operator=(const IntakeConnection&) = delete;

  // Starts reading the first request.
  void Run();
  // Answers the request that waited for its record to be queued (or
  // refused, with `errorText`).
  void Finish(std::string_view errorText);
  // Closes the socket and cancels every pending operation.
  void Close();

 private:
  using Parser = boost::beast::http::request_parser<IntakeBody>;

  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  void ReadBody();
  // Feeds the parser from the socket until it has the request's header
  // (or, `whole`, the rest of it), then calls OnHeader (OnBody). Defined
  // in intake_read.cpp with the bounds it keeps.
  void Read(bool whole);
  void OnRead(bool whole, boost::beast::error_code ec, size_t n);
  void ReadDone(bool whole, boost::beast::error_code ec);
  // Holds the budget share for the read buffer and the request's head;
  // false when the budget has no room for it.
  bool HoldBudget();
  void OnBody(boost::beast::error_code ec);
  // Answers the current request; `bodyFailed` marks a form body that was
  // too large or unreadable, after which the connection is not reused.
  void Answer(bool bodyFailed);
  // Writes the reply with `errorText` (empty: accepted) and sends it.
  void Reply(std::string_view errorText);
  void SendRedirect(const std::string& location);
  void SendBadRequest();
  void Send(bool closeAfter);
  void OnSent(boost::beast::error_code ec);
  // Stops sending, then drops what the client still sends for a short
  // while, so that it reads the reply instead of a connection reset.
  void LingerThenClose();
  void LingerRead();
  void ArmTimer();
  void OnTimer(boost::beast::error_code ec);
  void ExtendDeadline() { deadline_ = std::chrono::steady_clock::now() + context_.timeLimit; }

  LoopSocket socket_;
  IntakeContext& context_;
  LoopTimer timer_;
  std::chrono::steady_clock::time_point deadline_;
  boost::beast::flat_buffer buffer_{kMaxRequestHead};
  size_t parsed_ = 0;       // bytes of the current request the parser took
  BudgetLease headLease_;   // the read buffer's and the head's share of the budget
  std::optional<Parser> parser_;
  std::optional<std::string> redirectTo_;  // location when the path is not clean
  std::string rawQuery_;                   // the current request's query, still encoded
  std::string out_;
  std::string bodyStore_;  // a request body's storage, kept for the next one
  std::optional<BodyKind> bodyKind_;  // of a POST, from its Content-Type
  bool bodyFailed_ = false;
  bool closeAfterSend_ = false;
  bool busy_ = false;  // the current request found no room in the budget
  bool closed_ = false;
};

}  // namespace qcla::intake
