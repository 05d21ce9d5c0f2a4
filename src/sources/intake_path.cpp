/*
 * Takes request targets apart and produces cleaned and escaped forms of a path for redirects.
 * ParseRequestTarget drops an absolute form's scheme and authority, splits off the query at the
 * first '?' and decodes the path with the local PercentDecode, which keeps '+'. CleanRequestPath
 * roots the path for text::CleanPath and keeps a trailing slash. EscapeRequestPath writes %XX
 * escapes from an upper-case hex table.
 */
#include "sources/intake_path.h"


#include <cstring>
#include <vector>

#include "text/path.h"

namespace qcla::intake {

namespace {

// Decodes %XX escapes only; '+' is copied as it is, as a request path needs.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must exist before the end, or the escape is invalid.
    int hi = i + 2 < s.size() ? text::HexDigitValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? text::HexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Together with the loop's ++i this skips all three bytes: "%41b" gives 'A', then i moves from
    // 0 to 3 and 'b' is copied.
    i += 2;
  }
  return out;
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target.empty()) return Fail("empty request target");
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t sep = rest.find("://");
    // `sep == 0` rejects a target with no scheme before "://".
    if (sep == std::string_view::npos || sep == 0) return Fail("invalid request target");
    rest.remove_prefix(sep + 3);
    size_t pathStart = rest.find_first_of("/?");
    // With no '/' or '?' after the authority the path is empty.
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  RequestTarget out;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The query stays encoded; only the path is decoded here.
  auto path = PercentDecode(rest);
  if (!path) return Fail(path.error());
  out.path = std::move(*path);
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  // A path without a leading '/' gets one before cleaning, so a relative path is resolved from the
  // root.
  std::string clean = text::CleanPath(path.front() == '/' ? std::string(path)
                                                          : "/" + std::string(path));
  // A trailing slash names a directory-like resource and is kept.
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string EscapeRequestPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                (u != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr);
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high nibble comes first: a space (0x20) becomes "%20" and 0xC3 becomes "%C3".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace qcla::intake
