// Any bytes as what a client sends to the intake endpoint, arriving in
// pieces of a size the first byte picks, parsed as the endpoint parses
// them: the buffer never holds more than the bound, and what the parser
// took that is not body passes the bound only to end the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/bounded_parse.h"
#include "sources/intake/intake_body.h"
#include "sources/intake/intake_connection.h"
#include "sources/intake/intake_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bhttp = boost::beast::http;
  using qcla::intake::kMaxRequestHead;
  if (size == 0) return 0;
  const size_t step = 1 + data[0] * 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  bhttp::request_parser<qcla::intake::IntakeBody> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::flat_buffer buffer(kMaxRequestHead);
  size_t parsed = 0;
  bool whole = false;
  for (;;) {
    auto ec = qcla::http::ParseBuffered(
        parser, buffer, parsed, [&] { return parser.get().body().seen; }, whole, kMaxRequestHead);
    size_t head = parsed - static_cast<size_t>(parser.get().body().seen);
    if (head > kMaxRequestHead && ec != bhttp::error::header_limit) std::abort();
    if (!ec && !whole) {
      // The header is in: a form body is kept, as the endpoint keeps one.
      whole = true;
      parser.eager(true);
      parser.body_limit(qcla::intake::kMaxFormBytes);
      parser.get().body().keep = true;
      continue;
    }
    if (ec != bhttp::error::need_more) break;  // done, or refused
    size_t room = buffer.max_size() - buffer.size();
    if (room == 0 || in.empty()) break;  // refused with 400, or the client stopped
    size_t n = std::min({room, step, in.size()});
    std::memcpy(buffer.prepare(n).data(), in.data(), n);
    buffer.commit(n);
    in.remove_prefix(n);
    if (buffer.capacity() > kMaxRequestHead) std::abort();
  }
  return 0;
}
