// The record decoder: fills the fields of a record from the merged
// settings, one call per field, and collects every field's error.
//
// A field takes the entry whose key equals its key exactly or, failing
// that, without regard to case. An absent or null entry leaves the field
// as it is. Conversions (weak typing, as configuration files need it):
//   text:    text; a boolean or number read from a file as it was
//            written there; else booleans "1"/"0", integers in decimal,
//            fractional numbers in their shortest form without exponent;
//            a list or mapping is an error naming the key, not the value
//   integer: integers; booleans 1/0; fractional numbers cut to their
//            integer part; text with a 0x/0b/0o/0 base prefix or decimal
//   boolean: booleans; numbers (true unless zero); text "1","t","T",
//            "TRUE","true","True" / "0","f","F","FALSE","false","False",""
// Fields of the caller's own types go through Custom, where the caller's
// decode hook does the conversion; its errors are collected unchanged.
//
// Thread-safety: none; one decoder per decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "settings/value.h"

namespace qcla::settings {

class RecordDecoder {
 public:
  // REQUIRES: `settings` is a mapping that outlives the decoder.
  explicit RecordDecoder(const Value& settings) : settings_(settings) {}

  void Text(std::string_view key, std::string& out);
  void Integer(std::string_view key, int64_t& out);
  void Boolean(std::string_view key, bool& out);
  void Custom(std::string_view key, const std::function<Status(const Value&)>& assign);

  // A list of records whose fields are all text: every element must be a
  // mapping; its entries are matched to `fields` (name, member) exactly,
  // then without regard to case.
  template <typename T>
  void Records(std::string_view key, std::vector<T>& out,
               const std::vector<std::pair<std::string_view, std::string T::*>>& fields);

  // None when every field decoded; else "N error(s) decoding:", an empty
  // line and one "* error" line per error, sorted.
  Status Finish() const;

 private:
  // The entry for `key` in `map`: exact, then without regard to case;
  // null when absent.
  static const Value* Lookup(const Value& map, std::string_view key);
  void TextFrom(const Value& v, const std::string& name, std::string& out);
  // Checks the shape of a record list and reports element errors.
  bool RecordListShape(const Value& v, std::string_view key);

  const Value& settings_;
  std::vector<std::string> errors_;
};

template <typename T>
void RecordDecoder::Records(std::string_view key, std::vector<T>& out,
                            const std::vector<std::pair<std::string_view, std::string T::*>>& fields) {
  const Value* v = Lookup(settings_, key);
  if (v == nullptr || v->isNull()) return;
  if (!RecordListShape(*v, key)) return;
  std::vector<T> records;
  const List& items = v->asList();
  for (size_t i = 0; i < items.size(); ++i) {
    T record{};
    for (const auto& [name, member] : fields) {
      const Value* entry = Lookup(items[i], name);
      if (entry == nullptr || entry->isNull()) continue;
      TextFrom(*entry, std::string(key) + "[" + std::to_string(i) + "]." + std::string(name),
               record.*member);
    }
    records.push_back(std::move(record));
  }
  out = std::move(records);
}

}  // namespace qcla::settings
