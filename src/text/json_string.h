// JSON string escaping: the one rule set for every JSON text the agent
// writes (the ingest batches, the intake replies).
//
// Quotation mark and backslash are escaped, line feed, carriage return and
// tab get their short escapes, other control bytes and '<', '>' and '&'
// (so the text is safe inside HTML) become \u00XX with lower-case digits,
// U+2028 and U+2029 become \u2028 and \u2029 (so the text is also valid
// JavaScript), and every byte at which no valid UTF-8 sequence begins
// becomes \ufffd, so the output is always valid JSON. Everything else is
// written as it is.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.h"

namespace qcla::text {

// What the ASCII byte `c` becomes inside a JSON string: its escape, or the
// byte itself. REQUIRES: c < 0x80.
std::string_view JsonEscapeAscii(unsigned char c);

// The escape of a character from U+0080 up, as DecodeRune gave it (`d.valid`
// false: a byte that starts no valid sequence), or an empty view when its
// UTF-8 bytes go out unchanged.
inline std::string_view JsonEscapeNonAscii(const Decoded& d) {
  if (!d.valid) return "\\ufffd";
  if (d.rune == 0x2028) return "\\u2028";
  if (d.rune == 0x2029) return "\\u2029";
  return {};
}

// Appends `s` escaped as the content of a JSON string (without the
// quotation marks around it).
void AppendJsonEscaped(std::string& out, std::string_view s);

}  // namespace qcla::text
