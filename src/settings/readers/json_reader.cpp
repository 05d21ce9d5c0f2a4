// JSON reader on Boost.JSON. Every number becomes a fractional number, as
// JSON itself has only one kind of number.
#include <boost/json.hpp>

#include "settings/readers/readers.h"
#include "text/line_column.h"

namespace qcla::settings {

namespace {

Value Convert(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    // Booleans and integers keep their text: JSON writes them one way only,
    // so that is the text they were written as (and an integer past 2^53
    // keeps every digit where text is expected).
    case boost::json::kind::bool_:
      return Value::Bool(v.get_bool()).WrittenAs(v.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
      return Value::Double(static_cast<double>(v.get_int64())).WrittenAs(std::to_string(v.get_int64()));
    case boost::json::kind::uint64:
      return Value::Double(static_cast<double>(v.get_uint64())).WrittenAs(std::to_string(v.get_uint64()));
    case boost::json::kind::double_: return Value::Double(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return Value::Text(std::string(s.data(), s.size()));
    }
    case boost::json::kind::array: {
      List items;
      items.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) items.push_back(Convert(item));
      return Value::MakeList(std::move(items));
    }
    case boost::json::kind::object: {
      MapBuilder map;
      for (const auto& kv : v.get_object()) {
        map.set(std::string(kv.key()), Convert(kv.value()));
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
  return Convert(root);
}

}  // namespace qcla::settings
