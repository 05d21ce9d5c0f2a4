// URLs as they may be shown: a URL's userinfo ("user:password@") is a
// credential, so every URL that reaches a log line or an error text goes
// through StripUserinfo first.
#pragma once

#include <string>
#include <string_view>

namespace qcla::text {

// `url` without the userinfo of its authority ("https://u:p@host/x" →
// "https://host/x"); any other text is returned unchanged.
std::string StripUserinfo(std::string_view url);

}  // namespace qcla::text
