// One HTTP/1.1 connection of the client, plain or TLS. Every operation
// blocks the calling thread until it is done or the exchange's deadline has
// passed (DeadlineSocket): a silent peer ends in a time-out, never in a
// hang.
//
// Thread-safety: used by one thread at a time, like the client that owns it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/deadline_socket.h"
#include "http/url.h"

namespace qcla::http {

using Clock = std::chrono::steady_clock;
using OutgoingRequest = boost::beast::http::request<boost::beast::http::span_body<const char>>;
using ReplyParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

// The bound on what of one reply is not body; also the most that the
// connection buffers unparsed.
inline constexpr size_t kMaxReplyHead = 64 * 1024;

class ClientConnection {
 public:
  ClientConnection(boost::asio::io_context& io, std::string origin) : io_(io), origin_(std::move(origin)) {}
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The origin (scheme, host, port) this connection was opened for.
  const std::string& origin() const { return origin_; }

  // Resolves, connects and, for https, completes the verified handshake.
  // The error text says what failed (name not resolved, refused, TLS ...).
  // REQUIRES: `tls` is set when url.https.
  // `budget` names the exchange's time limit in a time-out's text.
  Status Open(const Url& url, boost::asio::ssl::context* tls, Clock::time_point deadline,
              std::string_view budget);

  // True when a kept connection is still usable: the peer has neither
  // closed it nor sent anything since the last reply.
  bool Reusable();

  // Writes `request` whole.
  boost::system::error_code Write(OutgoingRequest& request, Clock::time_point deadline);
  // Reads the reply's header / the rest of the reply into `parser`. What
  // of one reply is not body (its header block, chunk-size lines with
  // their extensions, trailers) is bounded by kMaxReplyHead together;
  // past it the read fails with http::error::header_limit.
  boost::system::error_code ReadHeader(ReplyParser& parser, Clock::time_point deadline);
  boost::system::error_code ReadRest(ReplyParser& parser, Clock::time_point deadline);

  // Bytes of the reply received so far but not yet parsed.
  size_t Buffered() const { return buffer_.size(); }

 private:
  DeadlineSocket& socket();
  // Feeds the parser until it has the header (or the whole reply).
  boost::system::error_code Feed(ReplyParser& parser, bool whole);

  boost::asio::io_context& io_;  // only the sockets' executor: never run
  const std::string origin_;
  std::unique_ptr<DeadlineSocket> plain_;
  std::unique_ptr<boost::asio::ssl::stream<DeadlineSocket>> tls_;
  boost::beast::flat_buffer buffer_{kMaxReplyHead};
  size_t parsed_ = 0;  // bytes of the current reply the parser took
};

}  // namespace qcla::http
