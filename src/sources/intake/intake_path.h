// Request paths of the intake endpoint: splitting the request target,
// decoding its path, and the clean form that requests are redirected to
// when they use another spelling.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qcla::intake {

// A request target taken apart. `path` is percent-decoded; `rawQuery` is
// the text after the first '?', still encoded.
struct RequestTarget {
  std::string path;
  std::string rawQuery;
  bool hasQuery = false;
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q")
// request target. Fails on any other form and on an invalid % escape in
// the path.
[[nodiscard]] Result<RequestTarget> ParseRequestTarget(std::string_view target);

// The clean form of a request path: rooted, repeated slashes collapsed,
// "." elements dropped, ".." elements resolved against the element before
// them (never above the root). A trailing slash stays.
std::string CleanRequestPath(std::string_view path);

// `path` with every byte outside the unreserved characters, the
// sub-delimiters, ':', '@' and '/' written as %XX, for a Location header.
std::string EscapeRequestPath(std::string_view path);

}  // namespace qcla::intake
