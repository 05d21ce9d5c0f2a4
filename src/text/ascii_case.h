// Case folding of ASCII letters only: keys, level names, media types and
// environment names are ASCII by definition, and other bytes (UTF-8 among
// them) must pass through unchanged whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace qcla::text {

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

}  // namespace qcla::text
