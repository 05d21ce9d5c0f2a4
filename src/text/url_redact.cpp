#include "text/url_redact.h"

namespace qcla::text {

std::string StripUserinfo(std::string_view url) {
  // A password may hold "@", "/", "?" or "#" as typed, and the text may
  // lack its scheme or its ":": everything up to the last "@" may be
  // userinfo, so all of it goes, wherever the authority seems to end.
  size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t slashes = url.find("//");
  std::string out;
  if (slashes != std::string_view::npos && slashes < at) out.append(url.substr(0, slashes + 2));
  out.append(url.substr(at + 1));
  return out;
}

}  // namespace qcla::text
