// YAML reader on yaml-cpp. yaml-cpp parses the syntax and leaves every
// scalar as text with its tag ("?" plain, "!" quoted); resolving plain
// scalars to null, booleans and numbers by the YAML 1.1 rules happens here.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "settings/conversions.h"
#include "settings/readers/readers.h"
#include "text/quote.h"

namespace qcla::settings {

namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

bool LooksLikeFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// YAML 1.1 resolution of a plain scalar. Timestamps stay text.
Value ResolvePlainScalar(const std::string& s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return Value();
  if (OneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"}))
    return Value::Bool(true);
  if (OneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"}))
    return Value::Bool(false);
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return Value::Double(std::numeric_limits<double>::infinity());
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"}))
    return Value::Double(-std::numeric_limits<double>::infinity());
  if (OneOf(s, {".nan", ".NaN", ".NAN"}))
    return Value::Double(std::numeric_limits<double>::quiet_NaN());
  char c = s[0];
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    std::string plain;
    for (char ch : s) {
      if (ch != '_') plain.push_back(ch);
    }
    if (auto i = ParseInteger(plain, true)) return Value::Int(*i);
    if (LooksLikeFloat(plain)) {
      // Integers beyond 64 bits land here too and become fractional.
      return Value::Double(std::strtod(plain.c_str(), nullptr));
    }
  }
  return Value::Text(s);
}

// A boolean or number keeps the text it was written as; other values are
// returned as resolved.
Value Written(Value v, const std::string& s) {
  if (v.isBool() || v.isInt() || v.isDouble()) return std::move(v).WrittenAs(s);
  return v;
}

// Where a quoted scalar that starts at `pos` does not end on its own line:
// YAML lets a quoted scalar run on over line breaks, so a missing closing
// quote would silently take the next lines into the value. Configuration
// values are never written that way (block scalars `|` and `>` are), so it
// is taken as the mistake it almost always is.
bool QuoteRunsPastItsLine(std::string_view bytes, size_t pos) {
  if (pos >= bytes.size() || (bytes[pos] != '"' && bytes[pos] != '\'')) return false;
  const char quote = bytes[pos];
  for (size_t i = pos + 1; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\n' || c == '\r') return true;
    if (quote == '"' && c == '\\') {
      // An escaped line break continues the line on purpose.
      if (i + 1 < bytes.size() && (bytes[i + 1] == '\n' || bytes[i + 1] == '\r')) return false;
      ++i;
      continue;
    }
    if (c != quote) continue;
    if (quote == '\'' && i + 1 < bytes.size() && bytes[i + 1] == '\'') {
      ++i;  // '' is a quote inside single quotes
      continue;
    }
    return false;
  }
  return true;
}

class Converter {
 public:
  explicit Converter(std::string_view bytes) : bytes_(bytes) {}

  Result<Value> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return Fail(At(node, fmt::format("nesting deeper than {} levels", kMaxDepth)));
    if (++nodes_ > kMaxNodes) {
      return Fail(At(node, fmt::format("document expands to more than {} values", kMaxNodes)));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        List items;
        items.reserve(node.size());
        for (const auto& child : node) {
          auto v = Convert(child, depth + 1);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return Value::MakeList(std::move(items));
      }
      case YAML::NodeType::Map: {
        MapBuilder map;
        for (const auto& kv : node) {
          auto key = Key(kv.first);
          if (!key) return Fail(key.error());
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v;
          map.set(std::move(*key), std::move(*v));
        }
        return std::move(map).Build(MapKeys::kAny);
      }
    }
    return Value();
  }

 private:
  static Error At(const YAML::Node& node, std::string_view message) {
    YAML::Mark m = node.Mark();
    if (m.is_null()) return Error::Msg(std::string(message));
    return PositionedError(m.line + 1, m.column + 1, message);
  }

  Result<Value> Scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& s = node.Scalar();
    if (tag == "?") return Written(ResolvePlainScalar(s), s);
    if (!node.Mark().is_null() && QuoteRunsPastItsLine(bytes_, static_cast<size_t>(node.Mark().pos))) {
      return Fail(At(node, "a quoted value must end on its line (its closing quote is missing)"));
    }
    if (tag == kNullTag) return Value();
    std::string_view want;
    if (tag == kIntTag) want = "!!int";
    if (tag == kFloatTag) want = "!!float";
    if (tag == kBoolTag) want = "!!bool";
    if (want.empty()) return Value::Text(s);  // quoted, !!str or an unknown tag
    Value v = ResolvePlainScalar(s);
    if (want == "!!int" && v.isInt()) return Written(std::move(v), s);
    if (want == "!!float" && v.isDouble()) return Written(std::move(v), s);
    if (want == "!!float" && v.isInt()) return Written(Value::Double(static_cast<double>(v.asInt())), s);
    if (want == "!!bool" && v.isBool()) return Written(std::move(v), s);
    // The value itself is not shown: it may be a key or a password.
    return Fail(At(node, fmt::format("cannot read the value as {}", want)));
  }

  Result<std::string> Key(const YAML::Node& key) {
    if (key.IsNull()) return std::string();
    if (!key.IsScalar()) return Fail(At(key, "a mapping key must be a scalar"));
    if (key.Tag() == "?") return ToText(ResolvePlainScalar(key.Scalar()));
    return key.Scalar();
  }

  std::string_view bytes_;
  size_t nodes_ = 0;
};

}  // namespace

Result<Value> ReadYaml(std::string_view bytes) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(bytes));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(e.msg);
    return Fail(PositionedError(e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (root.IsNull() || !root.IsDefined()) return Value::MakeMap({}, MapKeys::kAny);
  if (!root.IsMap()) return Fail("the top level is not a mapping");
  Converter converter(bytes);
  try {
    return converter.Convert(root, 0);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace qcla::settings
