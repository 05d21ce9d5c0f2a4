// Properties reader: lines of key and value, every value text.

//
// A logical line is a natural line plus the lines that its trailing
// backslashes continue (an odd count continues; the next line's leading
// white space is dropped). The key ends at the first unescaped "=", ":" or
// white space; then white space, at most one "=" or ":", and white space
// again are skipped, and the rest is the value. Escapes: \t \n \r \f,
// \uXXXX, and a backslash before any other character keeps that character.
#include <fmt/format.h>

#include "settings/readers/readers.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace qcla::settings {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Splits at \n, \r\n and \r.
std::vector<std::string_view> NaturalLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' || bytes[i] == '\r') {
      lines.push_back(bytes.substr(start, i - start));
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

bool EndsWithContinuation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

std::string_view SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

// Decodes the escapes of `s` from `pos` until `stop` says so at an
// unescaped character; `pos` ends at that character.
template <typename Stop>
Result<std::string> Unescape(std::string_view s, size_t& pos, size_t lineNo, Stop stop) {
  std::string out;
  while (pos < s.size()) {
    char c = s[pos];
    if (c != '\\') {
      if (stop(c)) break;
      out.push_back(c);
      ++pos;
      continue;
    }
    if (pos + 1 >= s.size()) {  // a lone backslash at the very end of the input
      ++pos;
      break;
    }
    char e = s[pos + 1];
    pos += 2;
    switch (e) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        char32_t r = 0;
        for (int k = 0; k < 4; ++k) {
          int h = pos < s.size() ? text::HexDigitValue(s[pos]) : -1;
          if (h < 0) return Fail(fmt::format("line {}: malformed \\uXXXX escape", lineNo));
          r = r * 16 + static_cast<char32_t>(h);
          ++pos;
        }
        if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;  // a lone surrogate is no character
        text::AppendRune(out, r);
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return out;
}

}  // namespace

Result<Value> ReadProperties(std::string_view bytes) {
  MapBuilder map;
  auto lines = NaturalLines(bytes);
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t lineNo = i + 1;
    std::string_view first = SkipBlanks(lines[i]);
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    std::string logical(first);
    while (EndsWithContinuation(logical) && i + 1 < lines.size()) {
      logical.pop_back();
      logical += SkipBlanks(lines[++i]);
    }
    if (EndsWithContinuation(logical)) logical.pop_back();  // continued past the end

    size_t pos = 0;
    auto key = Unescape(logical, pos, lineNo,
                        [](char c) { return c == '=' || c == ':' || IsBlank(c); });
    if (!key) return Fail(key.error());
    while (pos < logical.size() && IsBlank(logical[pos])) ++pos;
    if (pos < logical.size() && (logical[pos] == '=' || logical[pos] == ':')) ++pos;
    while (pos < logical.size() && IsBlank(logical[pos])) ++pos;
    auto value = Unescape(logical, pos, lineNo, [](char) { return false; });
    if (!value) return Fail(value.error());
    map.set(std::move(*key), Value::Text(std::move(*value)));
  }
  return std::move(map).Build();
}

}  // namespace qcla::settings
