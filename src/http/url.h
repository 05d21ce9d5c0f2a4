// Request URLs of the HTTP client: the parts a request needs, taken from a
// URL text once, and the resolution of a redirect's Location against the
// URL it answered.
//
// Thread-safety: plain values and free functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qcla::http {

struct Url {
  bool https = false;
  std::string host;      // as connected to: a name or an address (IPv6 without brackets)
  bool hostIsAddress = false;
  unsigned short port = 0;  // the scheme's default when the URL names none
  std::string hostHeader;   // the Host header: host, brackets and ":port" as needed
  std::string target;       // path and query, "/" when the URL has no path
  std::string userinfo;     // "user:password", percent-decoded; empty: none
  std::string text;         // the URL as given, for error texts (userinfo stripped)

  // The connection key: two URLs with one origin may share a connection.
  std::string Origin() const;
};

// Parses an absolute http or https URL, strictly: a host, a port from 1 to
// 65535 when one is written, an authority that is exactly the text's (no
// raw "/", "?" or "#" in a password) and a path that begins with "/". The
// error text says why the URL cannot be used ("unusable URL: ...") and
// never holds the URL.
Result<Url> ParseUrl(std::string_view text);

// The absolute URL text that `location` (absolute or relative) names when
// it answers a request for `base`.
Result<std::string> ResolveLocation(std::string_view base, std::string_view location);

}  // namespace qcla::http
