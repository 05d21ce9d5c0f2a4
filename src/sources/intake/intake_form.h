// The form rules of the intake endpoint: URL form decoding of a query
// string or an application/x-www-form-urlencoded body, and the media type
// of a Content-Type header.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qcla::intake {

// The largest form body that is read for fields, in bytes.
inline constexpr size_t kMaxFormBytes = 10485760;

// Decoded name-value pairs in the order they were given. A name may occur
// more than once; First gives the value that counts.
class FormValues {
 public:
  void Add(std::string name, std::string value) {
    pairs_.emplace_back(std::move(name), std::move(value));
  }
  // Appends every pair of `other` after this one's pairs.
  void Append(FormValues other);
  // The first value of `name`, or an empty text when it is absent.
  std::string_view First(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes `text` as URL form encoding: pairs separated by '&' or ';', name
// and value split at the first '=', a pair without '=' has an empty value,
// empty pairs are skipped, '+' is a space and %XX the byte with that
// hexadecimal value. Fails when a name or value holds an invalid % escape.
[[nodiscard]] Result<FormValues> ParseForm(std::string_view text);

// The first values of the two fields the endpoint reads, still encoded.
struct IntakeFields {
  std::optional<std::string_view> message;
  std::optional<std::string_view> streamUuid;
};

// Reads `text` by the rules of ParseForm without building its pairs: every
// name and value is checked for invalid % escapes, and the first value of
// "message" and of "streamUuid" is kept unless `fields` holds one already
// (so a second text scanned into the same fields comes after the first).
// The views point into `text`. Fails as ParseForm does.
[[nodiscard]] bool ScanFormFields(std::string_view text, IntakeFields& fields);

// Appends the decoded form component `raw` ('+' as space, %XX escapes).
// REQUIRES: every escape of `raw` is valid (ScanFormFields checked it).
void AppendFormDecoded(std::string_view raw, std::string& out);

// Decodes %XX escapes, and '+' as a space when `plusIsSpace` (form
// components; a request path keeps its '+'); fails on an invalid escape.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

// Decodes one form component ('+' as space, %XX escapes); fails on an
// invalid escape.
[[nodiscard]] inline Result<std::string> UnescapeFormComponent(std::string_view text) {
  return PercentDecode(text, /*plusIsSpace=*/true);
}

// The media type of a Content-Type header value: the type (and subtype)
// before the parameters, lower-cased. Fails when the type is not a token
// (optionally "/" and a token), or a parameter is not token=value with a
// token or quoted-string value, or a parameter name repeats.
[[nodiscard]] Result<std::string> ParseMediaType(std::string_view contentType);

}  // namespace qcla::intake
