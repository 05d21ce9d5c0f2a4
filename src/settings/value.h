// Settings values: what the configuration file readers produce, what the
// settings loader resolves keys to and what the record decoder consumes.
//
// A Value is null, a boolean, a signed 64-bit integer, a fractional number,
// a text (byte string), a list or a mapping whose entries keep their input
// order. Values are plain data: copy them freely; no shared state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/error.h"

namespace qcla::settings {

class Value;
using List = std::vector<Value>;
using Entry = std::pair<std::string, Value>;

// Where a mapping's keys came from. YAML mappings may be keyed by any
// scalar; the other file types only ever have text keys. The agent's list
// readers accept list elements in mapping form only from the former.
enum class MapKeys { kText, kAny };

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kText, kList, kMap };

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Double(double d);
  static Value Text(std::string s);
  static Value MakeList(List items);
  static Value MakeMap(std::vector<Entry> entries, MapKeys keys = MapKeys::kText);
  // The same boolean or number, remembering the text it was written as in
  // the configuration file ("0123", "1.50", "yes"): where text is expected,
  // that text is what the user meant. Ignored by ==.
  Value WrittenAs(std::string text) &&;

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isBool() const { return kind_ == Kind::kBool; }
  bool isInt() const { return kind_ == Kind::kInt; }
  bool isDouble() const { return kind_ == Kind::kDouble; }
  bool isText() const { return kind_ == Kind::kText; }
  bool isList() const { return kind_ == Kind::kList; }
  bool isMap() const { return kind_ == Kind::kMap; }

  // REQUIRES: the matching kind.
  bool asBool() const {
    QCLA_DCHECK(isBool());
    return bool_;
  }
  int64_t asInt() const {
    QCLA_DCHECK(isInt());
    return int_;
  }
  double asDouble() const {
    QCLA_DCHECK(isDouble());
    return double_;
  }
  const std::string& asText() const {
    QCLA_DCHECK(isText());
    return text_;
  }
  const List& asList() const {
    QCLA_DCHECK(isList());
    return list_;
  }
  const std::vector<Entry>& entries() const {
    QCLA_DCHECK(isMap());
    return entries_;
  }
  MapKeys mapKeys() const {
    QCLA_DCHECK(isMap());
    return mapKeys_;
  }
  // The text a boolean or number was written as; empty when not known (a
  // built-in default, a command-line option).
  const std::string& written() const { return written_; }

  // The entry of a mapping whose key equals `key` byte for byte, or null
  // when there is none (or this is not a mapping).
  const Value* find(std::string_view key) const;
  // Sets `key` in a mapping: replaces an existing entry in place, else
  // appends. REQUIRES: isMap().
  void set(std::string key, Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
  std::string written_;
  List list_;
  std::vector<Entry> entries_;
  MapKeys mapKeys_ = MapKeys::kText;
};

// Builds a mapping entry by entry in linear time: a key set again replaces
// its earlier value in place. The readers use it so that large inputs stay
// cheap.
class MapBuilder {
 public:
  void set(std::string key, Value v);
  const Value* find(const std::string& key) const;
  Value Build(MapKeys keys = MapKeys::kText) &&;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// A short name of the value's kind for messages: "null", "bool", "int64",
// "float64", "string", "list", "map".
std::string_view KindName(const Value& v);

// The literal notation of messages: text in double quotes with backslash
// escapes, numbers and booleans plainly, null as null, lists as
// ["a", 1] and mappings as {"key": value}.
std::string Literal(const Value& v);

// A fractional number in its shortest decimal form that reads back to the
// same value, never with an exponent ("0.1", "1e+21" as "1000000000000000000000").
std::string FormatDouble(double d);

// The value resolved as text: text unchanged, a boolean or number as it
// was written when that is known, else integers in decimal, fractional
// numbers by FormatDouble, booleans "true"/"false"; null, lists and
// mappings give empty text.
std::string ToText(const Value& v);

// The value of setting `key` where text is expected: null gives empty text,
// a scalar its text (ToText); a list or a mapping fails with "KEY: expected
// text, got a list" (never the value: it may be a password).
[[nodiscard]] Result<std::string> TextSetting(const Value& v, std::string_view key);

}  // namespace qcla::settings
