#include "sources/intake/intake_connection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "sources/intake/intake_form.h"
#include "sources/intake/intake_path.h"
#include "sources/intake/intake_reply.h"

namespace qcla::intake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Headers above this size are refused; generous for any real client.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// How long a closing connection keeps dropping what the client still sends.
constexpr auto kLinger = std::chrono::seconds(2);

bool ClientGone(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe;
}

}  // namespace

const std::string& IntakeContext::date() {
  std::time_t now = std::time(nullptr);
  if (now != dateSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    dateText.assign(buf, n);
    dateSecond = now;
  }
  return dateText;
}

Connection::Connection(asio::ip::tcp::socket socket, IntakeContext& context)
    : socket_(std::move(socket)), context_(context), timer_(socket_.get_executor()) {
  context_.live.insert(this);
}

Connection::~Connection() {
  context_.live.erase(this);
  if (context_.connectionEnded) context_.connectionEnded();
}

void Connection::Run() {
  extendDeadline();
  armTimer();
  readHeader();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
}

void Connection::armTimer() {
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->onTimer(ec); });
}

void Connection::onTimer(beast::error_code ec) {
  if (closed_ || ec == asio::error::operation_aborted) return;
  if (std::chrono::steady_clock::now() >= deadline_) {
    Close();
    return;
  }
  armTimer();  // the deadline moved on since the timer was set
}

void Connection::readHeader() {
  if (closed_) return;
  extendDeadline();
  redirectTo_.reset();
  closeAfterSend_ = false;
  busy_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);  // set per request once the header is known
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->onHeader(ec);
                          });
}

void Connection::onHeader(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    if (ClientGone(ec)) Close(); else sendBadRequest();
    return;
  }
  auto& req = parser_->get();
  auto target = ParseRequestTarget(std::string_view(req.target().data(), req.target().size()));
  if (!target) {
    sendBadRequest();
    return;
  }
  std::string clean = CleanRequestPath(target->path);
  if (clean != target->path) {
    redirectTo_ = EscapeRequestPath(clean) + (target->hasQuery ? "?" + target->rawQuery : "");
  }
  rawQuery_ = std::move(target->rawQuery);

  std::string_view method(req.method_string().data(), req.method_string().size());
  std::optional<std::string_view> contentType;
  if (auto it = req.find(http::field::content_type); it != req.end()) {
    contentType = std::string_view(it->value().data(), it->value().size());
  }
  if (!redirectTo_ && ReadsFormBody(method, contentType)) {
    auto length = parser_->content_length();
    if (length && *length > kMaxFormBytes) {
      // Refused before the body is sent: a client waiting for
      // "100 Continue" never sends it.
      answer(true);
      return;
    }
    if (length && !context_.budget.CanTake(static_cast<size_t>(*length))) {
      busy_ = true;  // refused before the body is sent, as above
      answer(true);
      return;
    }
    parser_->body_limit(kMaxFormBytes);
    req.body().keep = true;
    req.body().lease = BudgetLease(&context_.budget);
  }

  if (parser_->is_done()) {
    if (redirectTo_) sendRedirect(*redirectTo_); else answer(false);
    return;
  }
  auto expect = req.find(http::field::expect);
  if (req.version() >= 11 && expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) self->Close(); else self->readBody();
                      });
    return;
  }
  readBody();
}

void Connection::readBody() {
  if (closed_) return;
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
}

void Connection::onBody(beast::error_code ec) {
  if (closed_) return;
  if (ec && ec != http::error::body_limit && ClientGone(ec)) {
    Close();
    return;
  }
  if (redirectTo_) {
    if (ec) closeAfterSend_ = true;
    sendRedirect(*redirectTo_);
    return;
  }
  // A body that broke the limit or the chunk syntax fails the form.
  busy_ = busy_ || parser_->get().body().overBudget;
  answer(static_cast<bool>(ec));
}

void Connection::answer(bool bodyFailed) {
  auto& req = parser_->get();
  IntakeRequest request;
  request.method = std::string_view(req.method_string().data(), req.method_string().size());
  request.rawQuery = rawQuery_;
  if (auto it = req.find(http::field::content_type); it != req.end()) {
    request.contentType = std::string_view(it->value().data(), it->value().size());
  }
  request.body = req.body().data;
  request.bodyFailed = bodyFailed;
  std::string body = EncodeIntakeReply(
      busy_ ? std::string(kBusy) : HandleIntake(request, context_.origin, *context_.sink));
  // The body's bytes are done with: give them and their budget back now,
  // not when the next request starts.
  std::string().swap(req.body().data);
  req.body().lease.Reset();

  bool keepAlive = req.keep_alive() && !bodyFailed;
  out_.clear();
  fmt::format_to(std::back_inserter(out_),
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: {}\r\n"
                 "Content-Length: {}\r\n{}\r\n",
                 context_.date(), body.size(),
                 !keepAlive ? "Connection: close\r\n"
                            : (req.version() < 11 ? "Connection: keep-alive\r\n" : ""));
  if (request.method != "HEAD") out_ += body;
  closeAfterSend_ = closeAfterSend_ || !keepAlive;
  send(closeAfterSend_);
}

void Connection::sendRedirect(const std::string& location) {
  auto& req = parser_->get();
  bool keepAlive = req.keep_alive() && !closeAfterSend_;
  out_ = fmt::format(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: {}\r\nDate: {}\r\nContent-Length: 0\r\n{}\r\n",
      location, context_.date(),
      !keepAlive ? "Connection: close\r\n"
                 : (req.version() < 11 ? "Connection: keep-alive\r\n" : ""));
  send(!keepAlive);
}

void Connection::sendBadRequest() {
  out_ = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
  send(true);
}

void Connection::send(bool closeAfter) {
  if (closed_) return;
  closeAfterSend_ = closeAfter;
  extendDeadline();
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onSent(ec); });
}

void Connection::onSent(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  if (closeAfterSend_) {
    lingerThenClose();
    return;
  }
  readHeader();
}

void Connection::lingerThenClose() {
  beast::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  deadline_ = std::chrono::steady_clock::now() + kLinger;
  armTimer();  // the linger deadline is sooner than the one the timer waits for
  buffer_.clear();
  lingerRead();
}

void Connection::lingerRead() {
  if (closed_) return;
  auto space = buffer_.prepare(16384);
  socket_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->Close();
      return;
    }
    self->lingerRead();  // the bytes are dropped: prepare reuses the same space
  });
}

}  // namespace qcla::intake
