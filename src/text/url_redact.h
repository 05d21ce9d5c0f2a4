// URLs as they may be shown: a URL's userinfo ("user:password@") is a
// credential, so every URL that reaches a log line or an error text goes
// through StripUserinfo first.
#pragma once

#include <string>
#include <string_view>

namespace qcla::text {

// `url` without the userinfo of its authority ("https://u:p@host/x" →
// "https://host/x"), whatever the URL's shape: everything between "//" (or
// the start) and the last "@" goes, so an "@" in a path or query takes
// what precedes it along. A text without "@" is returned unchanged.
std::string StripUserinfo(std::string_view url);

}  // namespace qcla::text
