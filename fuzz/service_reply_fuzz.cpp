// Any bytes as the service's reply, arriving in pieces of a size the first
// byte picks, parsed as the client parses them: the buffer never holds
// more than the bound, what the parser took that is not body passes the
// bound only to end the exchange, and the body kept stays within its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/bounded_parse.h"
#include "http/client_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bhttp = boost::beast::http;
  using qcla::http::kMaxReplyHead;
  constexpr size_t kMaxBody = 64 * 1024;
  if (size == 0) return 0;
  const size_t step = 1 + data[0] * 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  qcla::http::ReplyParser parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxReplyHead));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::flat_buffer buffer(kMaxReplyHead);
  size_t parsed = 0;
  bool whole = false;
  for (;;) {
    auto ec = qcla::http::ParseBuffered(
        parser, buffer, parsed, [&] { return parser.get().body().size(); }, whole, kMaxReplyHead);
    size_t head = parsed - parser.get().body().size();
    if (head > kMaxReplyHead && ec != bhttp::error::header_limit) std::abort();
    if (parser.get().body().size() > kMaxBody) std::abort();
    if (!ec && !whole) {
      whole = true;
      parser.eager(true);
      parser.body_limit(kMaxBody);
      auto length = parser.content_length();
      if (length && *length > kMaxBody) break;  // the client reads none of it
      continue;
    }
    if (ec != bhttp::error::need_more) break;
    size_t room = buffer.max_size() - buffer.size();
    if (room == 0) break;
    if (in.empty()) {
      // The service closed: a reply read to its end is complete then.
      parser.put_eof(ec);
      break;
    }
    size_t n = std::min({room, step, in.size()});
    std::memcpy(buffer.prepare(n).data(), in.data(), n);
    buffer.commit(n);
    in.remove_prefix(n);
    if (buffer.capacity() > kMaxReplyHead) std::abort();
  }
  return 0;
}
