#include "http/connection.h"

#include <fmt/format.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/tls.h"

namespace qcla::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

Connection::~Connection() {
  // No TLS close_notify: waiting for the peer's answer to it could block a
  // delivery, and the service learns of the close from the socket anyway.
  if (!plain_ && !tls_) return;
  error_code ec;
  tcp().socket().close(ec);
}

beast::tcp_stream& Connection::tcp() { return tls_ ? tls_->next_layer() : *plain_; }

template <typename Start>
error_code Connection::run(Start&& start) {
  error_code result = asio::error::would_block;
  start([&result](error_code ec, auto&&...) { result = ec; });
  io_.restart();
  io_.run();
  return result;
}

Status Connection::Open(const Url& url, asio::ssl::context* tls, Clock::time_point deadline,
                        std::string_view budget) {
  if (url.https) {
    tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io_, *tls);
  } else {
    plain_ = std::make_unique<beast::tcp_stream>(io_);
  }
  // The name lookup is the system's own, blocking call: an address in the
  // URL is taken as it is, and a name is looked up before the socket's
  // deadline starts to count.
  tcp::resolver resolver(io_);
  error_code ec;
  auto flags = url.hostIsAddress ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto endpoints =
      resolver.resolve(url.host, std::to_string(url.port), flags | tcp::resolver::numeric_service, ec);
  if (ec) return Error::Msg(fmt::format("name not resolved: {} ({})", url.host, ec.message()));

  std::string where = fmt::format("{}:{}", url.host, url.port);
  tcp().expires_at(deadline);
  ec = run([&](auto handler) { tcp().async_connect(endpoints, std::move(handler)); });
  if (ec == beast::error::timeout) return Error::Msg(fmt::format("timed out after {} connecting to {}", budget, where));
  if (ec == asio::error::connection_refused) {
    return Error::Msg(fmt::format("connection refused by {}", where));
  }
  if (ec) return Error::Msg(fmt::format("cannot connect to {}: {}", where, ec.message()));
  tcp().socket().set_option(tcp::no_delay(true), ec);
  if (!tls_) return {};

  if (Status prepared = PrepareTls(tls_->native_handle(), url)) return prepared;
  tcp().expires_at(deadline);
  ec = run([&](auto handler) { tls_->async_handshake(asio::ssl::stream_base::client, std::move(handler)); });
  if (ec == beast::error::timeout) {
    return Error::Msg(fmt::format("timed out after {} in the TLS handshake with {}", budget, where));
  }
  if (ec) return Error::Msg(TlsFailure(tls_->native_handle(), ec));
  return {};
}

bool Connection::Reusable() {
  if (!plain_ && !tls_) return false;
  if (!tcp().socket().is_open() || buffer_.size() != 0) return false;
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return false;
  // An idle connection has nothing to read: readable means the service
  // closed it (or sent something unasked), so it is not used again.
  pollfd p{tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

error_code Connection::Write(OutgoingRequest& request, Clock::time_point deadline) {
  tcp().expires_at(deadline);
  if (tls_) return run([&](auto handler) { beast::http::async_write(*tls_, request, std::move(handler)); });
  return run([&](auto handler) { beast::http::async_write(*plain_, request, std::move(handler)); });
}

error_code Connection::ReadHeader(ReplyParser& parser, Clock::time_point deadline) {
  tcp().expires_at(deadline);
  if (tls_) {
    return run([&](auto handler) { beast::http::async_read_header(*tls_, buffer_, parser, std::move(handler)); });
  }
  return run([&](auto handler) { beast::http::async_read_header(*plain_, buffer_, parser, std::move(handler)); });
}

error_code Connection::ReadRest(ReplyParser& parser, Clock::time_point deadline) {
  tcp().expires_at(deadline);
  if (tls_) return run([&](auto handler) { beast::http::async_read(*tls_, buffer_, parser, std::move(handler)); });
  return run([&](auto handler) { beast::http::async_read(*plain_, buffer_, parser, std::move(handler)); });
}

}  // namespace qcla::http
