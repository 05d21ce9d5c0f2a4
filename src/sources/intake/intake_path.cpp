/*
 * Takes request targets apart and produces the canonical and escaped forms of a path.
 * ParseRequestTarget drops an absolute form's scheme and authority, splits off the query at the
 * first '?', and decodes the path with '+' kept. CleanRequestPath roots the path and passes it to
 * text::CleanPath, keeping a trailing slash. EscapeRequestPath re-encodes a path for a Location
 * header.
 */
#include "sources/intake/intake_path.h"

#include <cstring>
#include <vector>

#include "sources/intake/intake_form.h"
#include "text/hex.h"
#include "text/path.h"

namespace qcla::intake {

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target.empty()) return Fail("empty request target");
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t sep = rest.find("://");
    // `sep == 0` rejects a target with no scheme, such as "://host/p".
    if (sep == std::string_view::npos || sep == 0) return Fail("invalid request target");
    rest.remove_prefix(sep + 3);
    size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  RequestTarget out;
  // Only the first '?' splits; any later '?' stays in rawQuery.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = PercentDecode(rest, /*plusIsSpace=*/false);
  if (!path) return Fail(path.error());
  out.path = std::move(*path);
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string() : std::string(1, '/');
  rooted.append(path);
  std::string clean = text::CleanPath(rooted);
  // A trailing slash names a directory-like resource and is kept.
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string EscapeRequestPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                (u != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr);
    if (keep) {
      out.push_back(c);
    } else {
      text::AppendPercentEscape(out, u);
    }
  }
  return out;
}

}  // namespace qcla::intake
