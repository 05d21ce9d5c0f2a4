#include "text/utf8.h"

namespace qcla::text {

Decoded DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Decoded kInvalid{0xFFFD, 1, false};
  size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < need + 1) return kInvalid;
  for (size_t i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kInvalid;
    r = (r << 6) | (p[i] & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
  return {r, need + 1, true};
}

Decoded DecodeLastRune(std::string_view s) {
  // A character is at most four bytes: try the longest start first so that a
  // valid sequence wins over reading its last byte as a stray continuation.
  size_t n = s.size();
  size_t lowest = n >= 4 ? n - 4 : 0;
  for (size_t start = n - 1;; --start) {
    auto c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) != 0x80) {  // a possible start byte
      Decoded d = DecodeRune(s.substr(start));
      if (d.valid && start + d.size == n) return d;
      break;
    }
    if (start == lowest) break;
  }
  return {0xFFFD, 1, false};
}

size_t Utf8CutPoint(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  // Step back over at most three continuation bytes to the lead byte of the
  // character that straddles the cut; keep that character out only when it
  // is a valid sequence that does not fit.
  size_t start = limit;
  while (start > 0 && limit - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  Decoded d = DecodeRune(s.substr(start));
  if (d.valid && start + d.size > limit) return start;
  return limit;
}

}  // namespace qcla::text
