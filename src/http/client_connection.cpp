#include "http/client_connection.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "core/check.h"
#include "http/bounded_parse.h"
#include "http/tls.h"

namespace qcla::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

ClientConnection::~ClientConnection() {
  // No TLS close_notify: waiting for the peer's answer to it could block a
  // delivery, and the service learns of the close from the socket anyway.
  if (!plain_ && !tls_) return;
  error_code ec;
  socket().lowest_layer().close(ec);
}

DeadlineSocket& ClientConnection::socket() { return tls_ ? tls_->next_layer() : *plain_; }

Status ClientConnection::Open(const Url& url, asio::ssl::context* tls, Clock::time_point deadline,
                        std::string_view budget) {
  QCLA_DCHECK(tls != nullptr || !url.https);
  if (url.https) {
    tls_ = std::make_unique<asio::ssl::stream<DeadlineSocket>>(io_, *tls);
  } else {
    plain_ = std::make_unique<DeadlineSocket>(io_);
  }
  // The name lookup is the system's own blocking call, bounded by the
  // resolver's own time-outs rather than the deadline (a lookup thread
  // would cost more than it saves); an address in the URL is taken as it is.
  tcp::resolver resolver(io_);
  error_code ec;
  auto flags = url.hostIsAddress ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto endpoints =
      resolver.resolve(url.host, std::to_string(url.port), flags | tcp::resolver::numeric_service, ec);
  if (ec) return Error::Msg(fmt::format("name not resolved: {} ({})", url.host, ec.message()));

  std::string where = fmt::format("{}:{}", url.host, url.port);
  socket().set_deadline(deadline);
  ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    socket().connect(entry.endpoint(), ec);
    if (!ec || ec == beast::error::timeout) break;
    error_code ignored;
    socket().lowest_layer().close(ignored);
  }
  if (ec == beast::error::timeout) {
    return Error::Msg(fmt::format("timed out after {} connecting to {}", budget, where));
  }
  if (ec == asio::error::connection_refused) {
    return Error::Msg(fmt::format("connection refused by {}", where));
  }
  if (ec) return Error::Msg(fmt::format("cannot connect to {}: {}", where, ec.message()));
  socket().lowest_layer().set_option(tcp::no_delay(true), ec);
  if (!tls_) return {};

  if (Status prepared = PrepareTls(tls_->native_handle(), url); !prepared.ok()) return prepared;
  tls_->handshake(asio::ssl::stream_base::client, ec);
  if (ec == beast::error::timeout) {
    return Error::Msg(fmt::format("timed out after {} in the TLS handshake with {}", budget, where));
  }
  if (ec) return Error::Msg(TlsFailure(tls_->native_handle(), ec));
  return {};
}

bool ClientConnection::Reusable() {
  if (!plain_ && !tls_) return false;
  if (!socket().lowest_layer().is_open() || buffer_.size() != 0) return false;
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return false;
  // An idle connection has nothing to read: readable means the service
  // closed it (or sent something unasked), so it is not used again.
  pollfd p{socket().lowest_layer().native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

error_code ClientConnection::Write(OutgoingRequest& request, Clock::time_point deadline) {
  socket().set_deadline(deadline);
  error_code ec;
  if (tls_) {
    beast::http::write(*tls_, request, ec);
  } else {
    beast::http::write(*plain_, request, ec);
  }
  return ec;
}

error_code ClientConnection::ReadHeader(ReplyParser& parser, Clock::time_point deadline) {
  socket().set_deadline(deadline);
  parser.header_limit(static_cast<std::uint32_t>(kMaxReplyHead));
  parser.eager(false);
  parsed_ = 0;
  return Feed(parser, /*whole=*/false);
}

error_code ClientConnection::ReadRest(ReplyParser& parser, Clock::time_point deadline) {
  socket().set_deadline(deadline);
  parser.eager(true);
  return Feed(parser, /*whole=*/true);
}

error_code ClientConnection::Feed(ReplyParser& parser, bool whole) {
  constexpr size_t kReadStep = 16 * 1024;
  error_code ec;
  for (;;) {
    ec = ParseBuffered(parser, buffer_, parsed_, [&] { return parser.get().body().size(); }, whole,
                       kMaxReplyHead);
    if (ec != bhttp::error::need_more) return ec;
    size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return bhttp::error::header_limit;
    auto space = buffer_.prepare(std::min(room, kReadStep));
    size_t n = tls_ ? tls_->read_some(space, ec) : plain_->read_some(space, ec);
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      return ec;
    }
    if (ec) return ec;
  }
}

}  // namespace qcla::http
