/*
 * Decodes a reply body by its Content-Encoding within a size bound. Identity passes through after
 * a size check; gzip, x-gzip and deflate go through zlib's inflate, one fixed chunk at a time,
 * stopping once the output would pass the bound. A deflate body that fails as zlib-wrapped is
 * tried once more as raw deflate.
 */
#include "http/content_decoding.h"

#include <fmt/format.h>
#include <zlib.h>

#include "text/ascii_case.h"

namespace qcla::http {

namespace {

enum class Inflated { kOk, kCorrupt, kTooLarge };

// windowBits: 15 + 32 takes a zlib or a gzip header; -15 takes raw deflate.
Inflated Inflate(std::string_view in, int windowBits, size_t maxBytes, std::string& out) {
  out.clear();
  // Zero-initialised, so the allocator fields are null and zlib uses its default allocator.
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return Inflated::kCorrupt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  Inflated result = Inflated::kCorrupt;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof chunk - z.avail_out;
    // Checked before appending, so out never exceeds maxBytes: with 60000 bytes out and a bound of
    // 65536, a full chunk of 16384 ends in kTooLarge.
    if (out.size() + produced > maxBytes) {
      result = Inflated::kTooLarge;
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      result = Inflated::kOk;
      break;
    }
    // Out of input before the end of the stream: a cut body.
    if (rc != Z_OK || (z.avail_in == 0 && produced == 0)) break;
  }
  // Every exit from the loop reaches this, so zlib's state is released on success, corruption or
  // the bound.
  inflateEnd(&z);
  return result;
}

}  // namespace

Result<std::string> DecodeContent(std::string_view encoding, std::string_view body,
                                  size_t maxBytes) {
  std::string name = text::Lower(encoding);
  if (name.empty() || name == "identity") {
    if (body.size() > maxBytes) return Fail(fmt::format("reply body larger than {} KiB", maxBytes / 1024));
    return std::string(body);
  }
  if (name != "gzip" && name != "x-gzip" && name != "deflate") {
    return Fail(fmt::format("reply body in an unknown encoding \"{}\"", name));
  }
  // avail_in is a uInt, so a longer body is refused before the cast below.
  if (body.size() > static_cast<size_t>(static_cast<uInt>(-1))) {
    return Fail(fmt::format("reply body larger than {} KiB", maxBytes / 1024));
  }
  std::string out;
  Inflated r = Inflate(body, 15 + 32, maxBytes, out);
  // "deflate" is meant to be zlib-wrapped, but some servers send it raw.
  if (r == Inflated::kCorrupt && name == "deflate") r = Inflate(body, -15, maxBytes, out);
  if (r == Inflated::kTooLarge) {
    return Fail(fmt::format("reply body larger than {} KiB once decoded", maxBytes / 1024));
  }
  if (r == Inflated::kCorrupt) return Fail(fmt::format("reply body is not valid {} data", name));
  return out;
}

}  // namespace qcla::http
