/*
 * Tests the configuration decode hooks on settings values: durations, lists of regular
 * expressions, log file lists in text and mapping form, and the list readers for report
 * directories and RDS slow query instances. Successes are compared in a compact text form, and
 * failures by their exact or leading message.
 */
#include "config/decode_hook.h"

#include <gtest/gtest.h>

namespace qcla {
namespace {

using settings::Value;

// A map with kAny keys, the kind a YAML file yields; maps made with MakeMap's default are rejected
// below wherever a YAML mapping is required.
Value YamlMap(std::vector<settings::Entry> entries) {
  return Value::MakeMap(std::move(entries), settings::MapKeys::kAny);
}
Value Text(const char* s) { return Value::Text(s); }

TEST(DecodeHookTest, Durations) {
  // A duration is a whole number of seconds, given as an integer or as decimal text with an
  // optional sign; doubles fail even when whole, as do units, hex and empty text. 9223372036
  // passes and 9223372037 fails because the first is the largest whole second count whose
  // nanoseconds fit a signed 64-bit count. An out-of-range integer is shown bare, an out-of-range
  // text in quotes.
  struct Case {
    Value input;
    std::string want;  // seconds, or the error text
  } cases[] = {
      {Value::Int(45), "45"},
      {Text("45"), "45"},
      {Text("+45"), "45"},
      {Text("-2"), "-2"},
      {Value::Int(0), "0"},
      {Value::Int(9223372036), "9223372036"},
      {Value::Double(1.5), "Invalid duration: 1.5"},
      {Value::Double(45), "Invalid duration: 45"},
      {Value::Bool(true), "Invalid duration: true"},
      {Value::MakeList({Value::Int(1)}), "Invalid duration: [1]"},
      {Text("45s"), "parsing \"45s\": invalid syntax"},
      {Text(""), "parsing \"\": invalid syntax"},
      {Text("0x10"), "parsing \"0x10\": invalid syntax"},
      {Value::Int(9223372037), "Invalid duration: 9223372037"},
      {Text("-9223372037"), "Invalid duration: \"-9223372037\""},
  };
  for (const auto& c : cases) {
    auto got = decodeDuration(c.input);
    // A failed decode yields its error message, so one expected string per case covers both
    // outcomes.
    std::string gotText = got ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*got).count())
                              : got.error().message();
    EXPECT_EQ(gotText, c.want) << settings::Literal(c.input);
  }
}

TEST(DecodeHookTest, Regexps) {
  auto ok = decodeRegexps(Value::MakeList({Text("^a+$"), Text("\\.gz$")}));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_TRUE(RE2::FullMatch("aaa", *(*ok)[0]));
  EXPECT_TRUE(RE2::PartialMatch("x.gz", *(*ok)[1]));

  // A single text that is not in a list is rejected, a non-text element is shown as its literal,
  // and RE2's own parse error is passed on.
  struct Case {
    Value input;
    std::string error;
  } cases[] = {
      {Text("^a"), "Invalid input type for regular expression \"^a\""},
      {Value::MakeList({Text("a"), Value::Int(3)}), "Invalid input type for regular expression 3"},
      {Value::MakeList({Text("a"), Text("(b")}), "error parsing regexp: missing ): (b"},
      {Value::MakeList({Text("(?<name>x)")}), "error parsing regexp: "},
  };
  for (const auto& c : cases) {
    auto got = decodeRegexps(c.input);
    ASSERT_FALSE(got.has_value()) << settings::Literal(c.input);
    // Only the start of the message is compared; the named-group case gives just the common
    // leading text.
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
  }
}

TEST(DecodeHookTest, LogFiles) {
  // The text form must split on '=' into exactly stream, path and regexp, so a regexp holding '='
  // needs the mapping form. Mapping keys are matched as written, so "Path" sets nothing, and an
  // integer written as 05 keeps that written text as its stream. One bad element rejects the whole
  // list, which is shown as a literal.
  struct Case {
    Value input;
    std::string want;  // "stream|path|regexp;..." or the error text
  } cases[] = {
      {Value::MakeList({}), ""},
      {Value::MakeList({Text("s1=/var/log/a=^\\d"), Text("s2=/b=")}), "s1|/var/log/a|^\\d;s2|/b|;"},
      {Value::MakeList({YamlMap({{"path", Text("/p")}, {"streamUuid", Text("s")}, {"regExpr", Text("x=y")}}),
                        Text("t=/q=")}),
       "s|/p|x=y;t|/q|;"},
      {Value::MakeList({YamlMap({{"Path", Text("/p")}, {"streamUuid", Value::Int(5).WrittenAs("05")}})}),
       "05||;"},
      {Value::MakeList({YamlMap({{"path", Value::MakeList({Text("/p")})}})}),
       "files[0].path: expected text, got a list"},
      {Value::MakeList({Text("s=/p")}), "Invalid log file name s=/p"},
      {Value::MakeList({Text("s=/p=a=b")}), "Invalid log file name s=/p=a=b"},
      {Text("s=/p="), "Invalid input type for files: \"s=/p=\""},
      {Value::MakeList({Text("s=/p="), Value()}), "Invalid input type for files: [\"s=/p=\", null]"},
      {Value::MakeList({Value::Int(1)}), "Invalid input type for files: [1]"},
      // Objects from JSON, TOML and HCL files are not accepted as elements.
      {Value::MakeList({Value::MakeMap({{"path", Text("/p")}})}),
       "Invalid input type for files: [{\"path\": \"/p\"}]"},
  };
  for (const auto& c : cases) {
    auto got = decodeLogFiles(c.input);
    std::string gotText;
    if (got) {
      for (const auto& f : *got) gotText += f.StreamUuid + "|" + f.Path + "|" + f.RegExpr + ";";
    } else {
      gotText = got.error().message();
    }
    EXPECT_EQ(gotText, c.want) << settings::Literal(c.input);
  }
}

TEST(DecodeHookTest, ListReaders) {
  Value dirs = Value::MakeList({YamlMap({{"path", Text("/r")}, {"streamUuid", Text("s")}}),
                                YamlMap({{"path", Text("/r2")}, {"StreamUuid", Text("ignored")}})});
  Config c;
  // The existing entry shows that setReportDirectories appends rather than replaces; the element
  // keyed "StreamUuid" ends with an empty stream.
  c.ReportDirectories.push_back({"/from-decoder", "d"});
  ASSERT_TRUE(setReportDirectories(c, dirs).ok());
  ASSERT_EQ(c.ReportDirectories.size(), 3u);
  EXPECT_EQ(c.ReportDirectories[1].Path, "/r");
  EXPECT_EQ(c.ReportDirectories[1].StreamUuid, "s");
  EXPECT_EQ(c.ReportDirectories[2].StreamUuid, "");

  Value rds = Value::MakeList({YamlMap({{"host", Text("db")}, {"user", Text("u")},
                                        {"password", Text("secret-pw")}, {"streamUuid", Text("s")}})});
  ASSERT_TRUE(rdsSlowQueryInstances(c, rds).ok());
  ASSERT_EQ(c.RDSSlowQueryInstances.size(), 1u);
  EXPECT_EQ(c.RDSSlowQueryInstances[0].Password, "secret-pw");

  // Each error leaves the RDS list empty, counts elements from 1 and never includes the password
  // text.
  struct Case {
    Value input;
    std::string error;
  } cases[] = {
      {Text("x"), "Invalid rds_slow_queries_instances: expected a list of mappings, got string"},
      {YamlMap({{"password", Text("secret-pw")}}),
       "Invalid rds_slow_queries_instances: expected a list of mappings, got map"},
      {Value::MakeList({YamlMap({{"password", Text("secret-pw")}}), Text("secret-pw")}),
       "Invalid rds_slow_queries_instances: element 2 is string, not a YAML mapping"},
      {Value::MakeList({Value::MakeMap({{"password", Text("secret-pw")}})}),
       "Invalid rds_slow_queries_instances: element 1 is map, not a YAML mapping"},
      {Value::MakeList({YamlMap({{"host", Text("db")}}),
                        YamlMap({{"password", Value::MakeList({Text("secret-pw")})}})}),
       "rds_slow_queries_instances[1].password: expected text, got a list"},
  };
  for (const auto& cs : cases) {
    Config fresh;
    Status err = rdsSlowQueryInstances(fresh, cs.input);
    EXPECT_EQ(err.message(), cs.error);
    EXPECT_TRUE(fresh.RDSSlowQueryInstances.empty());
    EXPECT_EQ(err.message().find("secret-pw"), std::string::npos);
  }
  Config fresh;
  EXPECT_EQ(setReportDirectories(fresh, Value::Int(3)).message(),
            "Invalid report_directories: expected a list of mappings, got int64");
}

}  // namespace
}  // namespace qcla
