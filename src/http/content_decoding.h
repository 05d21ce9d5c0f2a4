// Decoding of compressed reply bodies ("Content-Encoding: gzip" or
// "deflate"), bounded: a small compressed body cannot unpack into more
// than the caller allows.
//
// Thread-safety: a free function; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qcla::http {

// Decodes `body` by `encoding` (gzip, x-gzip, deflate, identity or empty;
// case-insensitive). Fails on another encoding, on corrupt data, and when
// the decoded body would exceed `maxBytes`.
Result<std::string> DecodeContent(std::string_view encoding, std::string_view body,
                                  size_t maxBytes);

}  // namespace qcla::http
