// Parsing an HTTP message within a bound on what of it is not body (its
// header block, chunk-size lines with their extensions, trailers). Beast's
// own read loops grow their buffer for as long as a header line, a chunk
// extension or a trailer goes on; the agent's read loops (the client's and
// the intake endpoint's) give their buffer a maximum size and call this
// between reads, so one peer cannot grow the process without end.
//
// Thread-safety: a free function on the caller's objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace qcla::http {

// Feeds what `buffer` holds to `parser` until the parser has the header
// (or, `whole`, the message): then no error. Returns
// beast::http::error::need_more when it wants more input, header_limit
// once the bytes it took (`parsed`, kept by the caller for the message)
// less the body's (`bodyBytes()`) pass `bound`, or the parser's error.
template <class Parser, class Buffer, class BodyBytes>
boost::beast::error_code ParseBuffered(Parser& parser, Buffer& buffer, size_t& parsed,
                                       BodyBytes bodyBytes, bool whole, size_t bound) {
  namespace bhttp = boost::beast::http;
  for (;;) {
    if (whole ? parser.is_done() : parser.is_header_done()) return {};
    if (buffer.size() == 0) return bhttp::error::need_more;
    boost::beast::error_code ec;
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    parsed += used;
    if (parsed - static_cast<size_t>(bodyBytes()) > bound) return bhttp::error::header_limit;
    if (ec) return ec;
  }
}

}  // namespace qcla::http
