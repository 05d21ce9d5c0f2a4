/*
 * Implements Value, whose kind_ selects which of its payload members holds the value. Each factory
 * sets the kind and one member, and WrittenAs attaches the source text that ToText prefers over
 * any formatting. Maps are ordered entry vectors: Value::set scans them linearly, while MapBuilder
 * keeps a key-to-position index for fast building. Equality, kind names, text forms and literal
 * rendering are built on these accessors.
 */
#include "settings/value.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/check.h"
#include "text/quote.h"

namespace qcla::settings {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  return v;
}

Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.double_ = d;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = std::move(s);
  return v;
}

// This is callable only on an rvalue, as in Value::Bool(b).WrittenAs("true"); it moves the whole
// value out, so the source is spent.
Value Value::WrittenAs(std::string text) && {
  written_ = std::move(text);
  return std::move(*this);
}

Value Value::MakeList(List items) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(items);
  return v;
}

// The entries are taken as given, with no check for repeated keys.
Value Value::MakeMap(std::vector<Entry> entries, MapKeys keys) {
  Value v;
  v.kind_ = Kind::kMap;
  v.entries_ = std::move(entries);
  v.mapKeys_ = keys;
  return v;
}

// A linear search in entry order that returns the first equal key.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An existing key keeps its position and only has its value replaced; a new key is appended at the
// end. The DCHECK is the only guard that the value is a mapping.
void Value::set(std::string key, Value v) {
  QCLA_DCHECK(isMap());
  for (auto& [k, old] : entries_) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(v));
}

// try_emplace copies the key into index_ with the position the new entry will take, before the key
// is moved into entries_. A repeated key overwrites the value at its first position, so keys a, b,
// a leave the order a, b with the later value under a.
void MapBuilder::set(std::string key, Value v) {
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (!inserted) {
    entries_[it->second].second = std::move(v);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(v));
}

const Value* MapBuilder::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// The entries are moved out, so the builder is used up; index_ is not cleared.
Value MapBuilder::Build(MapKeys keys) && { return Value::MakeMap(std::move(entries_), keys); }

// written_ and mapKeys_ take no part in equality. NaN equals NaN here so that such values still
// compare equal to themselves. Lists and maps compare element by element in order, so the same
// entries in a different order are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.bool_ == b.bool_;
    case Value::Kind::kInt: return a.int_ == b.int_;
    case Value::Kind::kDouble:
      return a.double_ == b.double_ || (std::isnan(a.double_) && std::isnan(b.double_));
    case Value::Kind::kText: return a.text_ == b.text_;
    case Value::Kind::kList: return a.list_ == b.list_;
    case Value::Kind::kMap: return a.entries_ == b.entries_;
  }
  return false;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int64";
    case Value::Kind::kDouble: return "float64";
    case Value::Kind::kText: return "string";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
  }
  return "unknown";
}

// to_chars in fixed form with no precision prints the shortest digits that read back to the same
// double: 0.1 gives "0.1" and 1e20 gives "100000000000000000000". The buffer covers both the
// largest doubles (about 309 digits) and the smallest subnormals (a few hundred leading zeros plus
// their digits).
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation of the shortest round-trip digits: at most ~330 chars.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string ToText(const Value& v) {
  // Written text wins, so a YAML 0123 read as an integer still prints as "0123".
  if ((v.isBool() || v.isInt() || v.isDouble()) && !v.written().empty()) return v.written();
  switch (v.kind()) {
    case Value::Kind::kBool: return v.asBool() ? "true" : "false";
    case Value::Kind::kInt: return std::to_string(v.asInt());
    case Value::Kind::kDouble: return FormatDouble(v.asDouble());
    case Value::Kind::kText: return v.asText();
    // Null, list and mapping all give empty text.
    default: return "";
  }
}

// Only lists and mappings are refused, with the key in the message; null passes through ToText and
// becomes "".
Result<std::string> TextSetting(const Value& v, std::string_view key) {
  if (v.isList() || v.isMap()) {
    return Fail(fmt::format("{}: expected text, got a {}", key, v.isList() ? "list" : "mapping"));
  }
  return ToText(v);
}

namespace {

// Recurses once per nesting level. Text and map keys go through text::Quote, so an empty string
// shows as a quoted literal and not as nothing.
void AppendLiteral(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::kInt: out += std::to_string(v.asInt()); return;
    // Unlike FormatDouble, fmt's default may choose exponent form: 1e20 prints as "1e+20".
    case Value::Kind::kDouble: out += fmt::format("{}", v.asDouble()); return;
    case Value::Kind::kText: out += text::Quote(v.asText()); return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.asList()) {
        if (!first) out += ", ";
        first = false;
        AppendLiteral(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.entries()) {
        if (!first) out += ", ";
        first = false;
        out += text::Quote(k);
        out += ": ";
        AppendLiteral(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// RecordDecoder::Integer uses this to show the offending value in its out-of-range message.
std::string Literal(const Value& v) {
  std::string out;
  AppendLiteral(out, v);
  return out;
}

}  // namespace qcla::settings
