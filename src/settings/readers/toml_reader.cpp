// TOML reader on toml++. Integers stay integers, floats become fractional
// numbers, and dates and times keep their TOML text.
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "settings/readers/readers.h"

namespace qcla::settings {

namespace {

// Streams a toml++ date or time through its operator<< to get TOML's text form of it.
template <typename T>
std::string Print(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The text of the number or boolean that starts at `at` in the input: from
// there to the first byte that cannot be part of one (TOML columns count
// characters, not bytes).
class WrittenText {
 public:
  // lineStarts_[k] is the byte offset where line k+1 begins; for "a = 1\nb = 2" it holds {0, 6}.
  explicit WrittenText(std::string_view bytes) : bytes_(bytes) {
    lineStarts_.push_back(0);
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == '\n') lineStarts_.push_back(i + 1);
  }

  // Line numbers start at 1. A line of zero or past the last line gives empty text, which
  // WrittenAs then records as empty.
  std::string At(const toml::source_position& at) const {
    if (at.line == 0 || at.line > lineStarts_.size()) return {};
    size_t i = lineStarts_[at.line - 1];
    // This steps over column-1 characters, skipping UTF-8 continuation bytes (10xxxxxx). In "é =
    // 12", column 5 steps over é (two bytes), a space, "=" and a space, which lands on byte 5, the
    // "1".
    for (size_t col = 1; col < at.column && i < bytes_.size(); ++col) {
      ++i;  // past one character: its first byte and its continuation bytes
      while (i < bytes_.size() && (static_cast<unsigned char>(bytes_[i]) & 0xC0) == 0x80) ++i;
    }
    // The token runs to the first byte outside TokenChar, so "12 # note" gives "12" and "1_000,"
    // gives "1_000".
    size_t end = i;
    while (end < bytes_.size() && TokenChar(bytes_[end])) ++end;
    return std::string(bytes_.substr(i, end - i));
  }

 private:
  // Letters are included so that "true", "inf", "nan", "0x1F" and "1e5" are each taken whole.
  static bool TokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '+' || c == '-' || c == '.';
  }

  // Only a view: the input must outlive this object, which holds within ReadToml's single
  // expression.
  std::string_view bytes_;
  std::vector<size_t> lineStarts_;
};

Result<Value> Convert(const toml::node& node, int depth, const WrittenText& written) {
  // The depth is checked before any child is read, and the error carries the node's own source
  // position.
  if (depth > kMaxDepth) {
    const auto& at = node.source().begin;
    return Fail(PositionedError(at.line, at.column,
                                fmt::format("nesting deeper than {} levels", kMaxDepth)));
  }
  switch (node.type()) {
    case toml::node_type::table: {
      MapBuilder map;
      for (const auto& [key, child] : *node.as_table()) {
        auto v = Convert(child, depth + 1, written);
        // The first failing child's error is returned unchanged and the partly built table is
        // dropped.
        if (!v) return v;
        map.set(std::string(key.str()), std::move(*v));
      }
      return std::move(map).Build();
    }
    case toml::node_type::array: {
      List items;
      for (const auto& child : *node.as_array()) {
        auto v = Convert(child, depth + 1, written);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value::MakeList(std::move(items));
    }
    case toml::node_type::string: return Value::Text(node.as_string()->get());
    case toml::node_type::integer:
      return Value::Int(node.as_integer()->get()).WrittenAs(written.At(node.source().begin));
    case toml::node_type::floating_point:
      return Value::Double(node.as_floating_point()->get()).WrittenAs(written.At(node.source().begin));
    case toml::node_type::boolean:
      return Value::Bool(node.as_boolean()->get()).WrittenAs(written.At(node.source().begin));
    // Dates and times become text, not a distinct kind.
    case toml::node_type::date: return Value::Text(Print(node.as_date()->get()));
    case toml::node_type::time: return Value::Text(Print(node.as_time()->get()));
    case toml::node_type::date_time: return Value::Text(Print(node.as_date_time()->get()));
    case toml::node_type::none: return Value();
  }
  return Value();
}

}  // namespace

// A syntax error arrives as toml::parse_error with a source position; any other exception becomes
// an error without one.
Result<Value> ReadToml(std::string_view bytes) {
  try {
    toml::table table = toml::parse(bytes);
    // The WrittenText temporary lives until the end of this full expression, and Convert finishes
    // inside it.
    return Convert(table, 0, WrittenText(bytes));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Fail(PositionedError(at.line, at.column, e.description()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace qcla::settings
