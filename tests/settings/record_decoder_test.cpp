/*
 * Exercises RecordDecoder, which reads named entries from a settings map into typed targets (Text,
 * Integer, Boolean, Custom hooks and Records lists). Calls record their failures, and Finish
 * returns them all at once as one sorted, counted message. Tests cover the conversion rules per
 * type, error ordering, key lookup by case, absent and null entries, and list shape errors.
 */
#include "settings/record_decoder.h"

#include <gtest/gtest.h>

namespace qcla::settings {
namespace {

// Field names are in mixed case; the settings keys they are read from differ in case.
struct Dir {
  std::string Path;
  std::string StreamUuid;
};

struct Record {
  std::string text;
  int64_t integer = 0;
  bool boolean = false;
  std::vector<Dir> dirs;
};

// The same value sits under three keys, so one Finish reports each conversion's failure
// separately, and the caller tells them apart by the quoted key in the message.
Status DecodeOne(const Value& v, Record& r) {
  Value settings = Value::MakeMap({{"text", v}, {"integer", v}, {"boolean", v}});
  RecordDecoder d(settings);
  d.Text("text", r.text);
  d.Integer("integer", r.integer);
  d.Boolean("boolean", r.boolean);
  return d.Finish();
}

// Expected rules: text from a bool is "1" or "0", and from 1e21 it is the full decimal. Integer
// accepts base prefixes in text (0x10 is 16, 010 is 8), truncates doubles toward zero (-1.9 gives
// -1), and fails on 1e21 and "true". Boolean takes "T" and nonzero numbers as true and empty text
// as false, but rejects "45". A list fails all three.
TEST(RecordDecoderTest, ConversionTable) {
  struct Case {
    Value input;
    std::string text;   // "!" when the text field fails
    std::string integer;
    std::string boolean;
  } cases[] = {
      {Value::Text("45"), "45", "45", "!"},
      {Value::Text("0x10"), "0x10", "16", "!"},
      {Value::Text("010"), "010", "8", "!"},
      {Value::Text("true"), "true", "!", "true"},
      {Value::Text("T"), "T", "!", "true"},
      {Value::Text(""), "", "!", "false"},
      {Value::Text("1"), "1", "1", "true"},
      {Value::Bool(true), "1", "1", "true"},
      {Value::Bool(false), "0", "0", "false"},
      {Value::Int(-3), "-3", "-3", "true"},
      {Value::Int(0), "0", "0", "false"},
      {Value::Double(1.9), "1.9", "1", "true"},
      {Value::Double(-1.9), "-1.9", "-1", "true"},
      {Value::Double(0), "0", "0", "false"},
      {Value::Double(1e21), "1000000000000000000000", "!", "true"},
      {Value::MakeList({}), "!", "!", "!"},
  };
  for (const auto& c : cases) {
    Record r;
    Status err = DecodeOne(c.input, r);
    std::string label = Literal(c.input);
    // A field counts as failed when the combined message names its key in single quotes.
    auto failed = [&](std::string_view key) {
      return err.message().find("'" + std::string(key) + "'") != std::string::npos;
    };
    EXPECT_EQ(failed("text") ? "!" : r.text, c.text) << label;
    EXPECT_EQ(failed("integer") ? "!" : std::to_string(r.integer), c.integer) << label;
    EXPECT_EQ(failed("boolean") ? "!" : (r.boolean ? "true" : "false"), c.boolean) << label;
  }
}

TEST(RecordDecoderTest, CollectsSortedErrors) {
  Value settings = Value::MakeMap({{"integer", Value::Text("abc")},
                                   {"boolean", Value::Text("maybe")},
                                   {"text", Value::MakeMap({})}});
  Record r;
  RecordDecoder d(settings);
  d.Text("text", r.text);
  d.Integer("integer", r.integer);
  d.Boolean("boolean", r.boolean);
  d.Custom("integer", [](const Value&) { return Error::Msg("a hook error, unchanged"); });
  // Messages are sorted as strings, so "'text'…" (apostrophe) comes before "a hook…", which comes
  // before "cannot…". The hook's message passes through unchanged, and the header counts all four.
  EXPECT_EQ(d.Finish().message(),
            "4 error(s) decoding:\n\n"
            "* 'text' expected type 'string', got unconvertible type 'map'\n"
            "* a hook error, unchanged\n"
            "* cannot parse 'boolean' as bool: parsing \"maybe\": invalid syntax\n"
            "* cannot parse 'integer' as int: parsing \"abc\": invalid syntax");
}

// An exact key match ("Hostname") is taken over a case-insensitive one, and record fields match
// keys in any case. An absent key and a null value both leave the target as it was. Int 7 becomes
// text "7".
TEST(RecordDecoderTest, KeyMatchingAbsentAndNull) {
  Value settings = Value::MakeMap({{"hostname", Value::Text("h")},
                                   {"Hostname", Value::Text("exact")},
                                   {"poll", Value()},
                                   {"reportdirectories",
                                    Value::MakeList({Value::MakeMap({{"path", Value::Text("/p")},
                                                                     {"STREAMUUID", Value::Int(7)}})})}});
  std::string host = "unchanged", missing = "unchanged";
  bool poll = true;
  std::vector<Dir> dirs;
  RecordDecoder d(settings);
  d.Text("Hostname", host);
  d.Text("Missing", missing);
  d.Boolean("Poll", poll);
  d.Records<Dir>("ReportDirectories", dirs, {{"Path", &Dir::Path}, {"StreamUuid", &Dir::StreamUuid}});
  EXPECT_TRUE(d.Finish().ok());
  EXPECT_EQ(host, "exact");
  EXPECT_EQ(missing, "unchanged");
  EXPECT_TRUE(poll);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].Path, "/p");
  EXPECT_EQ(dirs[0].StreamUuid, "7");
}

// A non-list is a type error, and a non-map element is reported by index as 'b[1]'. Neither list
// is filled, not even with b's valid first element.
TEST(RecordDecoderTest, RecordListShapeErrors) {
  Value settings = Value::MakeMap(
      {{"a", Value::Text("x")}, {"b", Value::MakeList({Value::MakeMap({}), Value::Text("y")})}});
  std::vector<Dir> a, b;
  RecordDecoder d(settings);
  d.Records<Dir>("a", a, {{"Path", &Dir::Path}});
  d.Records<Dir>("b", b, {{"Path", &Dir::Path}});
  EXPECT_EQ(d.Finish().message(),
            "2 error(s) decoding:\n\n"
            "* 'a' expected type 'list', got unconvertible type 'string'\n"
            "* 'b[1]' expected a map, got 'string'");
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace qcla::settings
