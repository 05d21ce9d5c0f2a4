#include "sources/intake/intake_connection.h"

#include <charconv>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "sources/intake/intake_form.h"
#include "sources/intake/intake_path.h"
#include "sources/intake/intake_reply.h"
#include "text/time_format.h"

namespace qcla::intake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a closing connection keeps dropping what the client still sends.
constexpr auto kLinger = std::chrono::seconds(2);
// A request body's storage up to this size is kept for the connection's
// next request; a larger one is given back. Kept storage is outside the
// body budget, so it stays small.
constexpr size_t kKeptBodyCapacity = 4096;
// The same for the read buffer, which holds a share of the budget while
// the connection waits for its next request.
constexpr size_t kKeptBufferCapacity = 16 * 1024;
constexpr std::string_view kAcceptedReply = R"({"success":true,"error_message":""})";

bool ClientGone(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe;
}

// A request body is framed by its length or by "chunked" alone: any other
// coding (or a list of them) leaves the body's end to a guess that a proxy
// in front may guess otherwise, so the request is refused.
bool PlainChunkedOrNone(const http::request_parser<IntakeBody>::value_type& req) {
  auto [first, last] = req.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  return std::next(first) == last && beast::iequals(first->value(), "chunked");
}

}  // namespace

const std::string& IntakeContext::Date() {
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

const std::string& IntakeContext::Timestamp() {
  std::time_t now = std::time(nullptr);
  if (now != stampSecond) {
    stampText = text::NowTimestamp();
    stampSecond = now;
  }
  return stampText;
}

void IntakeContext::Submit(std::shared_ptr<IntakeConnection> from, LogMessage record) {
  batch.push_back(std::move(record));
  waiting.push_back(std::move(from));
  if (flushPosted) return;
  if (live.size() == 1) {
    // No other connection could join: waiting would only cost a turn.
    Flush();
    return;
  }
  flushPosted = true;
  // Posted behind the handlers that are ready now: the other connections'
  // requests of this turn join the same append.
  asio::post(*loop, [this] { Flush(); });
}

void IntakeContext::Flush() {
  flushPosted = false;
  // Left over only when an append threw: those connections time out.
  flushing.clear();
  answering.clear();
  flushing.swap(batch);
  answering.swap(waiting);
  accepted.assign(flushing.size(), 0);
  auto admitted = sink->AppendBatch(flushing, nullptr, /*wait=*/false);
  if (admitted == RecordSink::Admission::kAccepted) {
    accepted.assign(accepted.size(), 1);
  } else if (flushing.size() > 1 && admitted == RecordSink::Admission::kFull) {
    // The sink takes a batch whole or not at all; near its bound, each
    // record on its own may still fit, as it would have alone.
    std::vector<LogMessage> one(1);
    for (size_t i = 0; i < flushing.size(); ++i) {
      one.resize(1);
      one[0] = std::move(flushing[i]);
      accepted[i] = sink->AppendBatch(one, nullptr, /*wait=*/false) == RecordSink::Admission::kAccepted;
    }
  }
  flushing.clear();
  for (size_t i = 0; i < answering.size(); ++i) {
    answering[i]->Finish(accepted[i] ? std::string_view() : kQueueFull);
  }
  answering.clear();
}

IntakeConnection::IntakeConnection(LoopSocket socket, IntakeContext& context)
    : socket_(std::move(socket)),
      context_(context),
      timer_(socket_.get_executor()),
      headLease_(&context_.budget) {
  context_.live.insert(this);
}

IntakeConnection::~IntakeConnection() {
  context_.live.erase(this);
  if (context_.connectionEnded) context_.connectionEnded();
}

void IntakeConnection::Run() {
  ExtendDeadline();
  ArmTimer();
  ReadHeader();
}

void IntakeConnection::Close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
}

void IntakeConnection::ArmTimer() {
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnTimer(ec); });
}

void IntakeConnection::OnTimer(beast::error_code ec) {
  if (closed_ || ec == asio::error::operation_aborted) return;
  if (std::chrono::steady_clock::now() >= deadline_) {
    Close();
    return;
  }
  ArmTimer();  // the deadline moved on since the timer was set
}

void IntakeConnection::ReadHeader() {
  if (closed_) return;
  ExtendDeadline();
  redirectTo_.reset();
  bodyKind_.reset();
  bodyFailed_ = false;
  closeAfterSend_ = false;
  busy_ = false;
  if (parser_) bodyStore_.swap(parser_->get().body().data);
  parser_.emplace();
  bodyStore_.clear();
  parser_->get().body().data.swap(bodyStore_);
  parser_->header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  parser_->body_limit(boost::none);  // set per request once the header is known
  parser_->eager(false);
  parsed_ = 0;
  // A large buffer left by the last request goes back, unless it still
  // holds the next one.
  if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferCapacity) buffer_.shrink_to_fit();
  Read(/*whole=*/false);
}

void IntakeConnection::OnHeader(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    if (ClientGone(ec)) Close(); else SendBadRequest();
    return;
  }
  auto& req = parser_->get();
  if (!PlainChunkedOrNone(req)) {
    SendBadRequest();
    return;
  }
  auto target = ParseRequestTarget(std::string_view(req.target().data(), req.target().size()));
  if (!target) {
    SendBadRequest();
    return;
  }
  if (target->path != "/") {  // the usual target is clean as it is
    std::string clean = CleanRequestPath(target->path);
    if (clean != target->path) {
      redirectTo_ = EscapeRequestPath(clean) + (target->hasQuery ? "?" + target->rawQuery : "");
    }
  }
  rawQuery_.swap(target->rawQuery);

  std::string_view method(req.method_string().data(), req.method_string().size());
  if (method == "POST") {
    std::optional<std::string_view> contentType;
    if (auto it = req.find(http::field::content_type); it != req.end()) {
      contentType = std::string_view(it->value().data(), it->value().size());
    }
    bodyKind_ = ClassifyContentType(contentType);
  }
  if (!redirectTo_ && bodyKind_ == BodyKind::kForm) {
    auto length = parser_->content_length();
    if (length && *length > kMaxFormBytes) {
      // Refused before the body is sent: a client waiting for
      // "100 Continue" never sends it.
      Answer(true);
      return;
    }
    if (length && !context_.budget.CanTake(static_cast<size_t>(*length))) {
      busy_ = true;  // refused before the body is sent, as above
      Answer(true);
      return;
    }
    parser_->body_limit(kMaxFormBytes);
    req.body().keep = true;
    req.body().lease = BudgetLease(&context_.budget);
  }

  if (parser_->is_done()) {
    if (redirectTo_) SendRedirect(*redirectTo_); else Answer(false);
    return;
  }
  auto expect = req.find(http::field::expect);
  if (req.version() >= 11 && expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) self->Close(); else self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void IntakeConnection::ReadBody() {
  if (closed_) return;
  parser_->eager(true);
  Read(/*whole=*/true);
}

void IntakeConnection::OnBody(beast::error_code ec) {
  if (closed_) return;
  if (ec && ec != http::error::body_limit && ClientGone(ec)) {
    Close();
    return;
  }
  // Chunk lines or trailers past the bound: no form error, the request
  // itself is broken.
  if (ec == http::error::header_limit) {
    SendBadRequest();
    return;
  }
  if (redirectTo_) {
    if (ec) closeAfterSend_ = true;
    SendRedirect(*redirectTo_);
    return;
  }
  // A body that broke the limit or the chunk syntax fails the form.
  busy_ = busy_ || parser_->get().body().overBudget;
  Answer(static_cast<bool>(ec));
}

void IntakeConnection::Answer(bool bodyFailed) {
  bodyFailed_ = bodyFailed;
  if (busy_) {
    Reply(kBusy);
    return;
  }
  auto& req = parser_->get();
  IntakeRequest request;
  request.method = std::string_view(req.method_string().data(), req.method_string().size());
  request.rawQuery = rawQuery_;
  if (auto it = req.find(http::field::content_type); it != req.end()) {
    request.contentType = std::string_view(it->value().data(), it->value().size());
  }
  request.body = req.body().data;
  request.bodyFailed = bodyFailed;
  request.bodyKind = bodyKind_;
  LogMessage record{context_.Timestamp(), context_.origin.instanceId, context_.origin.hostname,
                    {}, {}, SourceKind::kIntake};
  std::string error;
  if (!PrepareIntake(request, record, error)) {
    Reply(error);
    return;
  }
  // The reply waits until the record is queued; the body's budget share
  // stays held until then, as the record holds its bytes.
  context_.Submit(shared_from_this(), std::move(record));
}

void IntakeConnection::Finish(std::string_view errorText) { Reply(errorText); }

void IntakeConnection::Reply(std::string_view errorText) {
  if (context_.onReply) context_.onReply(errorText);
  auto& req = parser_->get();
  // The body's bytes are done with: give their budget back now, not when
  // the next request starts.
  if (req.body().data.capacity() > kKeptBodyCapacity) {
    std::string().swap(req.body().data);
  } else {
    req.body().data.clear();
  }
  req.body().lease.Reset();

  bool keepAlive = req.keep_alive() && !bodyFailed_;
  std::string errorBody;
  std::string_view body = kAcceptedReply;
  if (!errorText.empty()) {
    errorBody = EncodeIntakeReply(errorText);
    body = errorBody;
  }
  char length[24];
  auto lengthEnd = std::to_chars(length, length + sizeof length, body.size()).ptr;
  out_.clear();
  out_.append("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: ");
  out_.append(context_.Date());
  out_.append("\r\nContent-Length: ");
  out_.append(length, lengthEnd);
  out_.append("\r\n");
  if (!keepAlive) {
    out_.append("Connection: close\r\n");
  } else if (req.version() < 11) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  if (req.method_string() != "HEAD") out_.append(body);
  closeAfterSend_ = closeAfterSend_ || !keepAlive;
  Send(closeAfterSend_);
}

void IntakeConnection::SendRedirect(const std::string& location) {
  auto& req = parser_->get();
  bool keepAlive = req.keep_alive() && !closeAfterSend_;
  out_ = fmt::format(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: {}\r\nDate: {}\r\nContent-Length: 0\r\n{}\r\n",
      location, context_.Date(),
      !keepAlive ? "Connection: close\r\n"
                 : (req.version() < 11 ? "Connection: keep-alive\r\n" : ""));
  Send(!keepAlive);
}

void IntakeConnection::SendBadRequest() {
  if (context_.onReply) context_.onReply("400 Bad Request");
  out_ = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
  Send(true);
}

void IntakeConnection::Send(bool closeAfter) {
  if (closed_) return;
  closeAfterSend_ = closeAfter;
  ExtendDeadline();
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->OnSent(ec); });
}

void IntakeConnection::OnSent(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  if (closeAfterSend_) {
    LingerThenClose();
    return;
  }
  ReadHeader();
}

void IntakeConnection::LingerThenClose() {
  beast::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  deadline_ = std::chrono::steady_clock::now() + kLinger;
  ArmTimer();  // the linger deadline is sooner than the one the timer waits for
  buffer_.clear();
  LingerRead();
}

void IntakeConnection::LingerRead() {
  if (closed_) return;
  auto space = buffer_.prepare(16384);
  socket_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->Close();
      return;
    }
    self->LingerRead();  // the bytes are dropped: prepare reuses the same space
  });
}

}  // namespace qcla::intake
