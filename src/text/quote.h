// Quoting of texts for messages: the "%q" form, a text in double quotes with
// backslash escapes, as used by the option parser's messages and by the
// literal notation of configuration values.
#pragma once

#include <string>
#include <string_view>

namespace qcla::text {

// `s` in double quotes: \" and \\ escaped; \a \b \f \n \r \t \v; other
// control characters and non-printable characters as \xHH, \uHHHH or
// \UHHHHHHHH; bytes that are not valid UTF-8 as \xHH; printable characters,
// ASCII or not, unchanged.
std::string Quote(std::string_view s);

// The single-quoted form of one character, as in 'x' or '\n'.
std::string QuoteRune(char32_t r);

}  // namespace qcla::text
