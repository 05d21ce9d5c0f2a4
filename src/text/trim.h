// Trimming of Unicode white space (the White_Space property) over UTF-8.
// A byte sequence that is not valid UTF-8 is never white space.
#pragma once

#include <string_view>

namespace qcla::text {

// Whether `r` has the Unicode White_Space property.
bool IsSpace(char32_t r);

// `s` without leading and trailing white space; a view into `s`.
std::string_view TrimSpace(std::string_view s);

}  // namespace qcla::text
