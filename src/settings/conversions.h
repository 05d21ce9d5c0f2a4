// Text-to-number and text-to-boolean conversions shared by the record
// decoder, the option parser and the agent's decode hook. Each failure
// carries a short message naming the text, e.g. `parsing "abc": invalid
// syntax`, which callers embed in their own messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qcla::settings {

// A signed 64-bit integer with an optional sign. With `prefixedBase` the
// base follows the prefix ("0x"/"0X" hexadecimal, "0b"/"0B" binary,
// "0o"/"0O" or a leading "0" octal, otherwise decimal); without it the
// text must be decimal.
[[nodiscard]] Result<int64_t> ParseInteger(std::string_view text, bool prefixedBase);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; anything else fails.
[[nodiscard]] Result<bool> ParseBool(std::string_view text);

}  // namespace qcla::settings
