/*
 * Decodes URL form text and checks Content-Type media types. ParseForm splits text into pairs at
 * '&' or ';', decodes each name and value through PercentDecode and collects them in a FormValues.
 * ScanFormFields walks the same pairs without building them: it checks every escape with
 * EscapesValid and keeps views of the first "message" and "streamUuid". AppendFormDecoded later
 * decodes those views and depends on that earlier check. ParseMediaType uses the token helpers to
 * check the type, subtype and parameter list, and returns the lower-cased base.
 */
#include "sources/intake/intake_form.h"


#include <cstring>
#include <set>

#include "text/ascii_case.h"
#include "text/hex.h"

namespace qcla::intake {

namespace {

// Token bytes are visible ASCII (0x21 to 0x7e) minus the separators; the range test runs first, so
// a NUL byte never reaches strchr, which would match the terminator.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// The six C white-space bytes, tested directly so the result never depends on the locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Strips blanks from both ends; an all-blank view becomes empty.
std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the leading run of token characters off `s`.
std::string_view ConsumeToken(std::string_view& s) {
  // When the first byte is not a token byte, the token is empty and `s` is left unchanged.
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Takes a token or a quoted-string off `s`; false when there is neither.
bool ConsumeValue(std::string_view& s) {
  if (s.empty()) return false;
  // An unquoted value must be a non-empty token.
  if (s.front() != '"') return !ConsumeToken(s).empty();
  // Scans from just after the opening quote; a backslash skips the byte after it, so \" does not
  // close the string.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      // Removes everything through the closing quote and leaves the rest for the caller.
      s.remove_prefix(i + 1);
      return true;
    } else if (s[i] == '\r' || s[i] == '\n') {
      // A raw CR or LF inside quotes makes the value invalid.
      return false;
    }
  }
  // The closing quote was never found, including when a final backslash pushes `i` past the end.
  return false;
}

}  // namespace

// `other` is taken by value, so its strings can be moved out; reserving first keeps to one
// reallocation.
void FormValues::Append(FormValues other) {
  pairs_.reserve(pairs_.size() + other.pairs_.size());
  for (auto& p : other.pairs_) pairs_.push_back(std::move(p));
}

// A linear, case-sensitive scan where the earliest pair wins. An absent name and an empty value
// both give an empty view.
std::string_view FormValues::First(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return {};
}

Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Copy the run up to the next escape (or '+') in one step.
    size_t special = text.find_first_of(plusIsSpace ? "%+" : "%", i);
    if (special == std::string_view::npos) special = text.size();
    out.append(text.data() + i, special - i);
    i = special;
    if (i == text.size()) break;
    if (text[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    // Both hex digits must exist: for "a%4" (size 3, i = 1), 3 < 3 is false and the decode fails
    // on "%4".
    int hi = i + 2 < text.size() ? text::HexDigitValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? text::HexDigitValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // substr clamps at the end, so a short escape shows as it was given.
      return Fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
    }
    // For example "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return out;
}

namespace {

// Whether every '%' of `s` starts a valid %XX escape.
bool EscapesValid(std::string_view s) {
  // After each valid escape the search resumes three bytes on, past its two hex digits.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    // `i + 2 >= size` means fewer than two bytes follow the '%'.
    if (i + 2 >= s.size() || text::HexDigitValue(s[i + 1]) < 0 || text::HexDigitValue(s[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

// Whether the raw name `raw` decodes to `name`; most names carry no escape
// and are compared as they are.
bool NameIs(std::string_view raw, std::string_view name) {
  if (raw == name) return true;
  if (raw.size() <= name.size()) return false;  // only an escape makes it longer
  std::string decoded;
  // The caller has already passed this pair through EscapesValid, which meets AppendFormDecoded's
  // requirement.
  AppendFormDecoded(raw, decoded);
  return decoded == name;
}

}  // namespace

// The scans below test bytes in one loop: find_first_of with a set of two
// looks each byte up in the set with a call of its own.
bool ScanFormFields(std::string_view text, IntakeFields& fields) {
  // `fields` may already hold views from an earlier call; those keep precedence, and the new views
  // point into `text`, which must outlive them.
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* stop = p;
    while (stop != end && *stop != '&' && *stop != ';') ++stop;
    std::string_view pair(p, static_cast<size_t>(stop - p));
    // Steps past the separator; at the end of the text the loop stops.
    p = stop == end ? end : stop + 1;
    // Skips empty pairs such as the middle of "a&&b" or a trailing '&'.
    if (pair.empty()) continue;
    // The whole pair is checked, so a bad escape fails the scan even in a field that is ignored,
    // just as ParseForm fails.
    if (!EscapesValid(pair)) return false;  // name and value alike
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The empty-optional test keeps the first occurrence only, including one found by an earlier
    // call.
    if (!fields.message && NameIs(rawName, "message")) {
      fields.message = rawValue;
    } else if (!fields.streamUuid && NameIs(rawName, "streamUuid")) {
      fields.streamUuid = rawValue;
    }
  }
  return true;
}

// Same decoding as PercentDecode with '+' as space, but with no checks: it reads raw[i + 1] and
// raw[i + 2] on the strength of the precondition.
void AppendFormDecoded(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    size_t special = i;
    while (special < raw.size() && raw[special] != '%' && raw[special] != '+') ++special;
    out.append(raw.data() + i, special - i);
    i = special;
    if (i == raw.size()) break;
    if (raw[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(text::HexDigitValue(raw[i + 1]) * 16 + text::HexDigitValue(raw[i + 2])));
    i += 3;
  }
}

// The first invalid escape in any name or value fails the whole form; the pairs decoded before it
// are dropped.
Result<FormValues> ParseForm(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    // With no separator, npos makes substr take the rest of the text as the last pair.
    size_t end = text.find_first_of("&;");
    std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto name = UnescapeFormComponent(rawName);
    if (!name) return Fail(name.error());
    auto value = UnescapeFormComponent(rawValue);
    if (!value) return Fail(value.error());
    values.Add(std::move(*name), std::move(*value));
  }
  return values;
}

// "text/plain; charset=UTF-8" gives "text/plain"; a bare "text" passes because the subtype is
// optional.
Result<std::string> ParseMediaType(std::string_view contentType) {
  size_t semi = contentType.find(';');
  std::string_view base = Trim(contentType.substr(0, semi));
  // `rest` keeps its leading ';', which the parameter loop expects.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : contentType.substr(semi);

  // The check runs on a copy, so `base` stays whole for the result.
  std::string_view check = base;
  if (ConsumeToken(check).empty()) return Fail("no media type");
  if (!check.empty()) {
    if (check.front() != '/') return Fail("expected slash after first token");
    check.remove_prefix(1);
    if (ConsumeToken(check).empty()) return Fail("expected token after slash");
    if (!check.empty()) return Fail("unexpected content after media subtype");
  }

  // Parameter names are compared lower-cased, so "a=1; A=2" fails as a duplicate.
  std::set<std::string> seen;
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    std::string_view param = rest;
    // Each parameter must begin with ';'. In "text/plain; a=1 b=2" the loop stops at "b" and
    // fails.
    if (param.front() != ';') return Fail("invalid media parameter");
    param.remove_prefix(1);
    param = TrimLeft(param);
    std::string_view key = ConsumeToken(param);
    if (key.empty()) {
      // Trailing semicolons are tolerated: "text/plain;" and "text/plain; ".
      if (Trim(rest) == ";") break;
      return Fail("invalid media parameter");
    }
    param = TrimLeft(param);
    if (param.empty() || param.front() != '=') return Fail("invalid media parameter");
    param.remove_prefix(1);
    param = TrimLeft(param);
    if (!ConsumeValue(param)) return Fail("invalid media parameter");
    // The duplicate check runs only after the value has parsed.
    if (!seen.insert(text::Lower(key)).second) return Fail("duplicate parameter name");
    rest = param;
  }

  // The subtype is lower-cased too, so "Application/X-WWW-Form-URLEncoded" matches the form type.
  return text::Lower(base);
}

}  // namespace qcla::intake
