// TOML reader on toml++. Integers stay integers, floats become fractional
// numbers, and dates and times keep their TOML text.
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "settings/readers/readers.h"

namespace qcla::settings {

namespace {

template <typename T>
std::string Print(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

Result<Value> Convert(const toml::node& node, int depth) {
  if (depth > kMaxDepth) {
    const auto& at = node.source().begin;
    return Fail(PositionedError(at.line, at.column,
                                fmt::format("nesting deeper than {} levels", kMaxDepth)));
  }
  switch (node.type()) {
    case toml::node_type::table: {
      MapBuilder map;
      for (const auto& [key, child] : *node.as_table()) {
        auto v = Convert(child, depth + 1);
        if (!v) return v;
        map.set(std::string(key.str()), std::move(*v));
      }
      return std::move(map).Build();
    }
    case toml::node_type::array: {
      List items;
      for (const auto& child : *node.as_array()) {
        auto v = Convert(child, depth + 1);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value::MakeList(std::move(items));
    }
    case toml::node_type::string: return Value::Text(node.as_string()->get());
    case toml::node_type::integer: return Value::Int(node.as_integer()->get());
    case toml::node_type::floating_point: return Value::Double(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value::Bool(node.as_boolean()->get());
    case toml::node_type::date: return Value::Text(Print(node.as_date()->get()));
    case toml::node_type::time: return Value::Text(Print(node.as_time()->get()));
    case toml::node_type::date_time: return Value::Text(Print(node.as_date_time()->get()));
    case toml::node_type::none: return Value();
  }
  return Value();
}

}  // namespace

Result<Value> ReadToml(std::string_view bytes) {
  try {
    toml::table table = toml::parse(bytes);
    return Convert(table, 0);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Fail(PositionedError(at.line, at.column, e.description()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace qcla::settings
