// Hexadecimal digits: the one table that every writer of %XX and \uXXXX
// escapes takes its digits from, and the reading of one digit.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <string_view>

namespace qcla::text {

// The digits of the values 0 to 15, in lower and in upper case.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// Appends "%XX" for the byte `c`, with upper-case digits, as form and URL
// encodings write a byte they do not keep.
template <typename String>
constexpr void AppendPercentEscape(String& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHexDigits[c >> 4]);
  out.push_back(kUpperHexDigits[c & 15]);
}

// The value of one hexadecimal digit, or -1 for any other character.
int HexDigitValue(char c);

}  // namespace qcla::text
