#include "text/url_redact.h"

namespace qcla::text {

std::string StripUserinfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", hostStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  // The last '@' ends the userinfo: a password may itself hold an '@'.
  size_t at = url.substr(hostStart, authorityEnd - hostStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out.append(url.substr(hostStart + at + 1));
  return out;
}

}  // namespace qcla::text
