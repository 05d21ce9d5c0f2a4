/*
 * Implements RecordDecoder, which reads one field per call. Each field method finds its entry in
 * settings_ through Lookup and leaves the output untouched when the entry is absent or null.
 * Otherwise it converts by the value's kind and, on failure, appends a message to errors_ instead
 * of stopping, so one pass reports every bad field. The caller makes all its field calls first and
 * then calls Finish once, which folds the collected messages into a single Status. Custom hands
 * the conversion to the caller's hook, and Records builds whole text-only records from a list of
 * mappings.
 */
#include "settings/record_decoder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "settings/config_file.h"
#include "settings/conversions.h"

namespace qcla::settings {

namespace {

// The message names the key, the wanted type and the value's kind from KindName, but never the
// value itself.
std::string Unconvertible(std::string_view key, std::string_view want, const Value& v) {
  return fmt::format("'{}' expected type '{}', got unconvertible type '{}'", key, want, KindName(v));
}

}  // namespace

// The exact match is tried first, and only then a linear scan comparing lowered keys. The first
// case-insensitive hit in entry order wins: with keys "Port" then "PORT", looking up "port" gives
// the "Port" entry.
const Value* RecordDecoder::Lookup(const Value& map, std::string_view key) {
  if (const Value* exact = map.find(key)) return exact;
  std::string lowered = Lower(key);
  for (const auto& [k, v] : map.entries()) {
    if (Lower(k) == lowered) return &v;
  }
  return nullptr;
}

// `name` is used only in error messages; Records passes a path such as "servers[2].host".
void RecordDecoder::TextFrom(const Value& v, const std::string& name, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kText: out = v.asText(); return;
    // A boolean or number from a configuration file is the text it was
    // written as (`password: 0123` is "0123", not "83").
    case Value::Kind::kBool:
      // An empty written text means no reader recorded the source text, so the boolean falls back
      // to "1" or "0".
      if (v.written().empty()) {
        out.assign(1, v.asBool() ? '1' : '0');
      } else {
        out = v.written();
      }
      return;
    case Value::Kind::kInt:
    // ToText prefers the written text when there is one; otherwise it gives decimal digits for an
    // integer and FormatDouble's fixed form for a fractional number.
    case Value::Kind::kDouble: out = ToText(v); return;
    // Reached by lists and maps; null never gets here from Text or Records, because both skip null
    // entries first.
    default: errors_.push_back(Unconvertible(name, "string", v)); return;
  }
}

void RecordDecoder::Text(std::string_view key, std::string& out) {
  const Value* v = Lookup(settings_, key);
  if (v == nullptr || v->isNull()) return;
  TextFrom(*v, std::string(key), out);
}

void RecordDecoder::Integer(std::string_view key, int64_t& out) {
  const Value* v = Lookup(settings_, key);
  if (v == nullptr || v->isNull()) return;
  switch (v->kind()) {
    case Value::Kind::kInt: out = v->asInt(); return;
    case Value::Kind::kBool: out = v->asBool() ? 1 : 0; return;
    case Value::Kind::kDouble: {
      // The value is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
      double d = std::trunc(v->asDouble());
      // -2^63 is exact as a double; 2^63 is the first value that is too big.
      if (std::isnan(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        errors_.push_back(fmt::format("cannot parse '{}' as int: {} is out of range", key,
                                      Literal(*v)));
        return;
      }
      out = static_cast<int64_t>(d);
      return;
    }
    case Value::Kind::kText: {
      // A text that ParseInteger rejects records ParseInteger's own message under the key.
      auto i = ParseInteger(v->asText(), true);
      if (!i) {
        errors_.push_back(fmt::format("cannot parse '{}' as int: {}", key, i.error().message()));
        return;
      }
      out = *i;
      return;
    }
    default: errors_.push_back(Unconvertible(key, "int64", *v)); return;
  }
}

void RecordDecoder::Boolean(std::string_view key, bool& out) {
  const Value* v = Lookup(settings_, key);
  if (v == nullptr || v->isNull()) return;
  switch (v->kind()) {
    case Value::Kind::kBool: out = v->asBool(); return;
    case Value::Kind::kInt: out = v->asInt() != 0; return;
    case Value::Kind::kDouble: out = v->asDouble() != 0; return;
    case Value::Kind::kText: {
      // Empty text is false and never reaches ParseBool.
      if (v->asText().empty()) {
        out = false;
        return;
      }
      auto b = ParseBool(v->asText());
      if (!b) {
        errors_.push_back(fmt::format("cannot parse '{}' as bool: {}", key, b.error().message()));
        return;
      }
      out = *b;
      return;
    }
    default: errors_.push_back(Unconvertible(key, "bool", *v)); return;
  }
}

void RecordDecoder::Custom(std::string_view key, const std::function<Status(const Value&)>& assign) {
  const Value* v = Lookup(settings_, key);
  if (v == nullptr || v->isNull()) return;
  // The hook's error message is kept word for word, without the key being added.
  if (auto err = assign(*v); !err.ok()) errors_.push_back(err.message());
}

// Every element is checked, not just the first bad one, so all non-mapping indices are reported in
// one pass; any of them makes the result false.
bool RecordDecoder::RecordListShape(const Value& v, std::string_view key) {
  if (!v.isList()) {
    errors_.push_back(Unconvertible(key, "list", v));
    return false;
  }
  bool ok = true;
  const List& items = v.asList();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].isMap()) {
      errors_.push_back(fmt::format("'{}[{}]' expected a map, got '{}'", key, i, KindName(items[i])));
      ok = false;
    }
  }
  return ok;
}

// Sorting makes the report independent of the order of the field calls. Two errors give "2
// error(s) decoding:", an empty line, then "* …" lines joined by newlines, with no trailing
// newline.
Status RecordDecoder::Finish() const {
  if (errors_.empty()) return {};
  std::vector<std::string> points;
  for (const auto& e : errors_) points.push_back("* " + e);
  std::sort(points.begin(), points.end());
  std::string text = fmt::format("{} error(s) decoding:\n\n", errors_.size());
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += points[i];
  }
  return Error::Msg(std::move(text));
}

}  // namespace qcla::settings
