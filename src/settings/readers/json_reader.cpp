// JSON reader on Boost.JSON. Every number becomes a fractional number, as
// JSON itself has only one kind of number.
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "settings/readers/readers.h"
#include "text/line_column.h"

namespace qcla::settings {

namespace {

// The number tokens of a well-formed JSON text, in the order they are
// written: the text each number was written as ("1.50", "1e3").
std::vector<std::string_view> NumberTokens(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      constexpr std::string_view kNumberChars = "+-.0123456789eE";
      while (i < text.size() && kNumberChars.find(text[i]) != std::string_view::npos) ++i;
      out.push_back(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return out;
}

// Gives each number of the value, in document order, the text it was
// written as; when the tokens do not line up with the numbers one for one
// (a key given twice), no number gets one.
class NumberTexts {
 public:
  NumberTexts(std::string_view text, const boost::json::value& root) : tokens_(NumberTokens(text)) {
    size_t n = 0;
    aligned_ = Check(root, n) && n == tokens_.size();
  }
  std::string Next() {
    if (!aligned_ || next_ >= tokens_.size()) return {};
    return std::string(tokens_[next_++]);
  }

 private:
  bool Check(const boost::json::value& v, size_t& n) const {
    switch (v.kind()) {
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
      case boost::json::kind::double_: {
        if (n >= tokens_.size()) return false;
        std::string token(tokens_[n++]);
        return std::strtod(token.c_str(), nullptr) == v.to_number<double>();
      }
      case boost::json::kind::array:
        for (const auto& item : v.get_array())
          if (!Check(item, n)) return false;
        return true;
      case boost::json::kind::object:
        for (const auto& kv : v.get_object())
          if (!Check(kv.value(), n)) return false;
        return true;
      default:
        return true;
    }
  }

  std::vector<std::string_view> tokens_;
  bool aligned_ = false;
  size_t next_ = 0;
};

Value Convert(const boost::json::value& v, NumberTexts& numbers) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    // Booleans and numbers keep the text they were written as (an integer
    // past 2^53 keeps every digit where text is expected).
    case boost::json::kind::bool_:
      return Value::Bool(v.get_bool()).WrittenAs(v.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
      return Value::Double(static_cast<double>(v.get_int64())).WrittenAs(numbers.Next());
    case boost::json::kind::uint64:
      return Value::Double(static_cast<double>(v.get_uint64())).WrittenAs(numbers.Next());
    case boost::json::kind::double_: return Value::Double(v.get_double()).WrittenAs(numbers.Next());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return Value::Text(std::string(s.data(), s.size()));
    }
    case boost::json::kind::array: {
      List items;
      items.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) items.push_back(Convert(item, numbers));
      return Value::MakeList(std::move(items));
    }
    case boost::json::kind::object: {
      MapBuilder map;
      for (const auto& kv : v.get_object()) {
        map.set(std::string(kv.key()), Convert(kv.value(), numbers));
      }
      return std::move(map).Build();
    }
  }
  return Value();
}

}  // namespace

Result<Value> ReadJson(std::string_view bytes) {
  boost::json::parse_options options;
  // The parser itself is not recursive; the bound keeps Convert's
  // recursion (and Literal's) shallow.
  options.max_depth = kMaxDepth;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  size_t consumed = parser.write(bytes.data(), bytes.size(), ec);
  if (!ec) {
    consumed = bytes.size();
    parser.finish(ec);
  }
  if (ec) {
    text::LineColumn at = text::LineColumnAt(bytes, consumed);
    return Fail(PositionedError(at.line, at.column, ec.message()));
  }
  boost::json::value root = parser.release();
  if (!root.is_object()) return Fail("the top level is not an object");
  NumberTexts numbers(bytes, root);
  return Convert(root, numbers);
}

}  // namespace qcla::settings
