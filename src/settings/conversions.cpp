/*
 * Converts setting text to int64 or bool, and every failure is an "invalid syntax" or "value out
 * of range" message quoting the whole input. ParseInteger strips an optional sign, takes the base
 * from a prefix when asked, and builds the magnitude as unsigned so the bound for either sign can
 * be checked before each step. ParseBool accepts only its fixed spellings.
 */
#include "settings/conversions.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "text/quote.h"

namespace qcla::settings {

namespace {

Error Syntax(std::string_view text) {
  return Error::Msg(fmt::format("parsing {}: invalid syntax", text::Quote(text)));
}

Error Range(std::string_view text) {
  return Error::Msg(fmt::format("parsing {}: value out of range", text::Quote(text)));
}

// Letters map to 10 through 35 in either case. Anything else gives 99, which is at least any base
// used here, so it always fails the digit check.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

Result<int64_t> ParseInteger(std::string_view text, bool prefixedBase) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(Syntax(text));
  int base = 10;
  // A lone "0" keeps base 10 and parses as zero, "017" drops the zero and reads octal 15, and "0x"
  // with nothing after it fails as syntax. The prefix is looked for after the sign is removed, so
  // "-0x10" gives -16.
  if (prefixedBase && s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 2) {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return Fail(Syntax(text));
  }
  // Accumulate the magnitude as unsigned so that the most negative value
  // fits; check the bound of the sign before every step.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return Fail(Syntax(text));
    // Tests magnitude*base+d > limit without overflowing. For "9223372036854775808" the last step
    // has magnitude 922337203685477580 while (limit-8)/10 is 922337203685477579, so the positive
    // form overflows; with a leading minus the limit is 2^63 and it fits.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;  // keep scanning: bad syntax wins over range
      continue;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return Fail(Range(text));
  // Unsigned negation wraps, so a magnitude of 2^63 converts to the most negative int64.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return Fail(Syntax(text));
}

}  // namespace qcla::settings
