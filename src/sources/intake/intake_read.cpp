// Reading one request of an intake connection within bounds: the buffer
// holds at most kMaxRequestHead unparsed, what the parser took that is not
// body counts against that bound too (http::ParseBuffered), and the buffer
// and the head hold a share of the endpoint's budget, as form bodies do:
// many connections with large heads find it used up.
#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "http/bounded_parse.h"
#include "sources/intake/intake_connection.h"

namespace qcla::intake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// Reads of the header start small: most requests fit in one.
constexpr size_t kHeadStep = 4 * 1024;
constexpr size_t kBodyStep = 16 * 1024;

}  // namespace

bool IntakeConnection::HoldBudget() {
  size_t head = parsed_ - static_cast<size_t>(parser_->get().body().seen);
  headLease_.Reset();
  return headLease_.Cover(buffer_.capacity() + head);
}

void IntakeConnection::Read(bool whole) {
  for (;;) {
    auto ec = http::ParseBuffered(*parser_, buffer_, parsed_,
                                  [this] { return parser_->get().body().seen; }, whole,
                                  kMaxRequestHead);
    if (ec != bhttp::error::need_more) return ReadDone(whole, ec);
    size_t room = kMaxRequestHead - buffer_.size();
    if (room == 0) return ReadDone(whole, bhttp::error::header_limit);
    size_t step = std::max(buffer_.capacity() - buffer_.size(), whole ? kBodyStep : kHeadStep);
    auto space = buffer_.prepare(std::min(room, step));
    if (!HoldBudget()) {
      busy_ = true;
      Answer(/*bodyFailed=*/true);
      return;
    }
    socket_.async_read_some(space, [self = shared_from_this(), whole](beast::error_code ec, size_t n) {
      self->OnRead(whole, ec, n);
    });
    return;
  }
}

void IntakeConnection::OnRead(bool whole, beast::error_code ec, size_t n) {
  if (closed_) return;
  buffer_.commit(n);
  if (ec == asio::error::eof) {
    if (!parser_->got_some()) return ReadDone(whole, bhttp::error::end_of_stream);
    ec = {};
    parser_->put_eof(ec);
    return ReadDone(whole, ec);
  }
  if (ec) return ReadDone(whole, ec);
  Read(whole);
}

void IntakeConnection::ReadDone(bool whole, beast::error_code ec) {
  if (whole) {
    OnBody(ec);
  } else {
    OnHeader(ec);
  }
}

}  // namespace qcla::intake
