/*
 * Tests the settings Value type and the text conversions beside it. Literal gives a quoted,
 * escaped rendering and ToText gives the plain text form. MapBuilder keeps key order, and
 * ParseInteger and ParseBool accept only exact spellings.
 */
#include "settings/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "settings/conversions.h"

namespace qcla::settings {
namespace {

// Literal writes 1e21 as "1e+21" and infinity as "inf", while ToText gives all digits and "+Inf".
// Null, lists and maps have empty text, and map literals keep insertion order (path before n).
TEST(ValueTest, LiteralAndText) {
  Value nested = Value::MakeMap({{"path", Value::Text("/a\"b")}, {"n", Value::Int(-3)}});
  struct Case {
    Value input;
    std::string literal;
    std::string text;
  } cases[] = {
      {Value(), "null", ""},
      {Value::Bool(true), "true", "true"},
      {Value::Int(-42), "-42", "-42"},
      {Value::Double(1.5), "1.5", "1.5"},
      {Value::Double(45), "45", "45"},
      {Value::Double(1e21), "1e+21", "1000000000000000000000"},
      {Value::Double(0.1), "0.1", "0.1"},
      {Value::Double(std::numeric_limits<double>::infinity()), "inf", "+Inf"},
      {Value::Text("tab\there"), "\"tab\\there\"", "tab\there"},
      {Value::MakeList({Value::Text("a"), Value::Int(1), Value()}), "[\"a\", 1, null]", ""},
      {Value::MakeList({nested}), "[{\"path\": \"/a\\\"b\", \"n\": -3}]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Literal(c.input), c.literal);
    EXPECT_EQ(ToText(c.input), c.text) << c.literal;
  }
}

// Setting an existing key replaces its value in its first position, so "z" stays first with 3;
// find is case-sensitive.
TEST(ValueTest, MapKeepsOrderAndReplacesInPlace) {
  MapBuilder b;
  b.set("z", Value::Int(1));
  b.set("a", Value::Int(2));
  b.set("z", Value::Int(3));
  Value m = std::move(b).Build();
  ASSERT_EQ(m.entries().size(), 2u);
  EXPECT_EQ(m.entries()[0].first, "z");
  EXPECT_EQ(*m.find("z"), Value::Int(3));
  EXPECT_EQ(m.find("Z"), nullptr);
}

// Prefixes (0x, 0o, 0b, leading 0) are read only when prefixed is true, so "010" is 10 without
// them and 8 with them, and "08" is an invalid octal. Results span the full int64 range, and space
// or a unit suffix is refused.
TEST(ConversionsTest, ParseInteger) {
  struct Case {
    std::string input;
    bool prefixed;
    std::optional<int64_t> want;
  } cases[] = {
      {"45", false, 45},
      {"+45", false, 45},
      {"-45", false, -45},
      {"0x1F", true, 31},
      {"0x1F", false, std::nullopt},
      {"010", true, 8},
      {"010", false, 10},
      {"0b101", true, 5},
      {"0o17", true, 15},
      {"08", true, std::nullopt},
      {"9223372036854775807", false, INT64_MAX},
      {"-9223372036854775808", false, INT64_MIN},
      {"9223372036854775808", false, std::nullopt},
      {"", false, std::nullopt},
      {"-", false, std::nullopt},
      {"30s", false, std::nullopt},
      {" 1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseInteger(c.input, c.prefixed);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, *c.want) << c.input;
    } else {
      EXPECT_FALSE(got.has_value()) << c.input;
    }
  }
  // Syntax errors and range errors give different messages, each quoting the input.
  EXPECT_EQ(ParseInteger("30s", false).error().message(), "parsing \"30s\": invalid syntax");
  EXPECT_EQ(ParseInteger("99999999999999999999", false).error().message(),
            "parsing \"99999999999999999999\": value out of range");
}

TEST(ConversionsTest, ParseBoolWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Only the spellings above are words for true or false; "yes" and mixed case such as "tRUE" are
  // refused.
  for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qcla::settings
