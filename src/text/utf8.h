// UTF-8 decoding shared by trimming, quoting and the JSON writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qcla::text {

// Result of decoding one character at the front of a byte sequence.
struct Decoded {
  char32_t rune;  // the character, or U+FFFD when `valid` is false
  size_t size;    // bytes consumed: the sequence's length, or 1 when invalid
  bool valid;
};

// Decodes the first character of `s` (REQUIRES: !s.empty()). Overlong forms,
// encoded surrogates, values above U+10FFFF, stray continuation bytes and
// truncated sequences are invalid and consume one byte.
Decoded DecodeRune(std::string_view s);

// Decodes the last character of `s` (REQUIRES: !s.empty()), with the same rules.
Decoded DecodeLastRune(std::string_view s);

// Appends the UTF-8 form of `r` to `out` (REQUIRES: r is a scalar value).
template <typename String>
void AppendRune(String& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The largest n <= limit such that cutting `s` to its first n bytes does not
// split a valid UTF-8 character (invalid bytes may be cut anywhere). When
// s.size() <= limit, s.size().
size_t Utf8CutPoint(std::string_view s, size_t limit);

}  // namespace qcla::text
