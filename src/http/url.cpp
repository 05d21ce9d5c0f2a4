#include "http/url.h"

#include <fmt/format.h>

#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "text/url_redact.h"

namespace qcla::http {

namespace urls = boost::urls;

std::string Url::Origin() const {
  return fmt::format("{}://{}:{}", https ? "https" : "http", host, port);
}

namespace {

// The authority as the text writes it: between "//" and the first "/",
// "?" or "#" after it.
std::string_view WrittenAuthority(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return {};
  start += 2;
  size_t end = text.find_first_of("/?#", start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    if (text.find("://") == std::string_view::npos) {
      return Fail("unusable URL: it must begin with http:// or https://");
    }
    return Fail(fmt::format("unusable URL: malformed ({})", parsed.error().message()));
  }
  const urls::url_view& u = *parsed;
  Url url;
  if (u.scheme_id() == urls::scheme::https) {
    url.https = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return Fail("unusable URL: only http and https are spoken");
  }
  switch (u.host_type()) {
    case urls::host_type::name:
      url.host = u.host_address();
      break;
    case urls::host_type::ipv4:
      url.host = u.host_address();
      url.hostIsAddress = true;
      break;
    case urls::host_type::ipv6:
      url.host = u.host_ipv6_address().to_string();
      url.hostIsAddress = true;
      break;
    default:
      return Fail("unusable URL: no host");
  }
  if (url.host.empty()) return Fail("unusable URL: no host");
  // The URL library takes "http://user:pa/ss@host" as host "user", an
  // empty port and a path of "ss@host": the request would go elsewhere
  // than the text says. The authority it found must be the one written,
  // whole, and the path must begin with "/".
  std::string_view authority(u.encoded_authority().data(), u.encoded_authority().size());
  if (authority != WrittenAuthority(text)) {
    return Fail(
        "unusable URL: the part before the host holds \"/\", \"?\" or \"#\" (write them as "
        "%2F, %3F and %23)");
  }
  std::string_view path(u.encoded_path().data(), u.encoded_path().size());
  if (!path.empty() && !path.starts_with('/')) {
    return Fail("unusable URL: the path must begin with \"/\"");
  }
  // A name with bytes that cannot go into a request line or a certificate
  // check is refused here rather than sent.
  for (char c : url.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Fail("unusable URL: the host name holds a control character or a space");
    }
  }
  url.port = url.https ? 443 : 80;
  if (u.has_port()) {
    // Checked as written: the URL library keeps a port's low 16 bits only.
    std::string_view port(u.port().data(), u.port().size());
    unsigned long number = 0;
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) number = std::stoul(std::string(port));
    if (!digits || number < 1 || number > 65535) {
      return Fail("unusable URL: the port must be a number from 1 to 65535");
    }
    url.port = static_cast<unsigned short>(number);
  }
  std::string hostPart = u.host_type() == urls::host_type::ipv6
                             ? fmt::format("[{}]", url.host)
                             : std::string(u.encoded_host());
  bool defaultPort = url.port == (url.https ? 443 : 80);
  url.hostHeader = defaultPort ? hostPart : fmt::format("{}:{}", hostPart, url.port);
  std::string_view target = u.encoded_target();
  url.target = target.starts_with('/') ? std::string(target) : fmt::format("/{}", target);
  if (u.has_userinfo()) {
    url.userinfo = u.has_password() ? fmt::format("{}:{}", u.user(), u.password()) : u.user();
  }
  url.text = text::StripUserinfo(text);
  return url;
}

Result<std::string> ResolveLocation(std::string_view base, std::string_view location) {
  auto from = urls::parse_uri(base);
  auto ref = urls::parse_uri_reference(location);
  if (!from || !ref) {
    return Fail(fmt::format("redirect to an unusable URL \"{}\"", text::StripUserinfo(location)));
  }
  urls::url dest;
  auto resolved = urls::resolve(*from, *ref, dest);
  if (!resolved) {
    return Fail(fmt::format("redirect to an unusable URL \"{}\"", text::StripUserinfo(location)));
  }
  // The fragment is the client's own business and never goes on the wire.
  dest.remove_fragment();
  return std::string(dest.buffer());
}

}  // namespace qcla::http
