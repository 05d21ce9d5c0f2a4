/*
 * Escapes text for the inside of a JSON string: ASCII bytes are looked up in a 128-entry table
 * that EscapeOf fills on the first call, and other bytes are decoded as UTF-8. Invalid bytes and
 * U+2028 and U+2029 get escapes, and every other character is copied unchanged.
 */
#include "text/json_string.h"

#include <array>

#include "text/hex.h"

namespace qcla::text {

namespace {

std::string EscapeOf(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '<': case '>': case '&': break;
    default:
      if (c >= 0x20) return std::string(1, static_cast<char>(c));
  }
  return std::string("\\u00") + kLowerHexDigits[c >> 4] + kLowerHexDigits[c & 15];
}

}  // namespace

std::string_view JsonEscapeAscii(unsigned char c) {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> t;
    for (unsigned c = 0; c < 128; ++c) t[c] = EscapeOf(static_cast<unsigned char>(c));
    return t;
  }();
  return table[c];
}

void AppendJsonEscaped(std::string& out, std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out.append(JsonEscapeAscii(c));
      s.remove_prefix(1);
      continue;
    }
    Decoded d = DecodeRune(s);
    std::string_view escape = JsonEscapeNonAscii(d);
    out.append(escape.empty() ? s.substr(0, d.size) : escape);
    s.remove_prefix(d.size);
  }
}

}  // namespace qcla::text
