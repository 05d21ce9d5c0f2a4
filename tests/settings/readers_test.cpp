/*
 * Drives ParseConfig, which picks a reader by type name (yaml, yml, json, toml, hcl, properties
 * and its aliases) and returns either a Value tree or an error. Each format has a table of inputs
 * checked through Check, which compares a compact Dump of the result or looks for a substring in
 * the error. Further tests cover unsupported type names, ConfigTypeOf, hostile nesting and alias
 * expansion, error messages that must not echo values, and random mutations that must never crash
 * a reader.
 */
#include "settings/readers/readers.h"

#include <random>

#include <gtest/gtest.h>

#include "settings/config_file.h"
#include "text/quote.h"

namespace qcla::settings {
namespace {

// A notation that shows every kind: i:1, f:1, b:true, "text", null,
// [..], {k=..}; YAML mappings print as y{..}.
std::string Dump(const Value& v) {
  // Each kind recurses into its children; the trailing "?" is reached only if kind() holds a value
  // outside the enumerators.
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return v.asBool() ? "b:true" : "b:false";
    case Value::Kind::kInt: return "i:" + std::to_string(v.asInt());
    case Value::Kind::kDouble: return "f:" + FormatDouble(v.asDouble());
    case Value::Kind::kText: return text::Quote(v.asText());
    case Value::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.asList().size(); ++i) out += (i ? " " : "") + Dump(v.asList()[i]);
      return out + "]";
    }
    case Value::Kind::kMap: {
      // Only maps whose mapKeys() is kAny get the "y" prefix, and the expected strings show it
      // only on YAML output.
      std::string out = v.mapKeys() == MapKeys::kAny ? "y{" : "{";
      bool first = true;
      for (const auto& [k, item] : v.entries()) {
        out += (first ? "" : " ") + k + "=" + Dump(item);
        first = false;
      }
      return out + "}";
    }
  }
  return "?";
}

struct Case {
  std::string type;
  std::string input;
  std::string want;  // Dump of the value, or "error: <substring>"
};

void Check(const Case& c) {
  auto got = ParseConfig(c.type, c.input);
  // The "error: " prefix is seven characters long, so substr(7) leaves the text to look for; error
  // cases match a substring, not the full message.
  if (c.want.rfind("error: ", 0) == 0) {
    // gtest streams the failure message only when the assertion fails, so Dump(*got) runs only
    // when got holds a value.
    ASSERT_FALSE(got.has_value()) << c.type << ": " << c.input << " gave " << Dump(*got);
    EXPECT_NE(got.error().message().find(c.want.substr(7)), std::string::npos)
        << c.type << ": " << c.input << " gave " << got.error().message();
  } else {
    // Likewise, got.error() is read only when the assertion fails, that is, when there is an
    // error.
    ASSERT_TRUE(got.has_value()) << c.type << ": " << c.input << ": " << got.error().message();
    EXPECT_EQ(Dump(*got), c.want) << c.type << ": " << c.input;
  }
}

TEST(ReadersTest, Yaml) {
  // Expected behaviour: the listed yes/on/true spellings become bools, while mixed case such as
  // "yEs", quoted words and !!str stay text. 010 is octal 8 but 08 becomes float 8, and an
  // overflowing integer becomes a float. Dates and dotted versions stay text. Only top-level keys
  // are lower-cased, so Nested_Key keeps its case, and when "API_KEY" and "api_key" collide the
  // later one wins. Aliases are expanded, and non-text keys become text ("yes" gives "true").
  const Case cases[] = {
      {"yaml", "", "y{}"},
      {"yaml", "# only a comment\n", "y{}"},
      {"yml", "a: 1\nb: 1.5\nc: text\nd: \"1\"\ne: '2'\n", "y{a=i:1 b=f:1.5 c=\"text\" d=\"1\" e=\"2\"}"},
      {"yaml",
       "t: [y, Y, yes, Yes, YES, on, On, ON, true, True, TRUE]\n"
       "f: [n, N, no, No, NO, off, Off, OFF, false, False, FALSE]\n",
       "y{t=[b:true b:true b:true b:true b:true b:true b:true b:true b:true b:true b:true] "
       "f=[b:false b:false b:false b:false b:false b:false b:false b:false b:false b:false b:false]}"},
      {"yaml", "a: [yEs, \"yes\", 'no', !!str on]\n", "y{a=[\"yEs\" \"yes\" \"no\" \"on\"]}"},
      {"yaml", "a: ~\nb: null\nc:\nd: NULL\ne: \"null\"\n", "y{a=null b=null c=null d=null e=\"null\"}"},
      {"yaml", "a: [0x1F, 010, 0b11, 1_000, -7, +7, 08, 1e3, .5, 1.]\n",
       "y{a=[i:31 i:8 i:3 i:1000 i:-7 i:7 f:8 f:1000 f:0.5 f:1]}"},
      {"yaml", "a: 99999999999999999999\n", "y{a=f:100000000000000000000}"},
      {"yaml", "a: [.inf, -.Inf, 2001-12-14, 1.2.3, 12:30]\n",
       "y{a=[f:+Inf f:-Inf \"2001-12-14\" \"1.2.3\" \"12:30\"]}"},
      {"yaml", "Top_Key:\n  Nested_Key: 1\n", "y{top_key=y{Nested_Key=i:1}}"},
      {"yaml", "API_KEY: a\napi_key: b\n", "y{api_key=\"b\"}"},
      {"yaml", "a: &x [1, 2]\nb: *x\n", "y{a=[i:1 i:2] b=[i:1 i:2]}"},
      {"yaml", "yes: 1\n3: 2\n", "y{true=i:1 3=i:2}"},
      {"yaml", "a: !!int \"12\"\n", "y{a=i:12}"},
      {"yaml", "a: !!int abc\n", "error: line 1, column 4: cannot read the value as !!int"},
      {"yaml", "a: [1, 2\nb: 3\n", "error: line 2"},
      {"yaml", "a: 1\n  b: 2\n", "error: line 2"},
      {"yaml", "- 1\n- 2\n", "error: the top level is not a mapping"},
      {"yaml", "just text\n", "error: the top level is not a mapping"},
      {"yaml", "? [1]\n: 2\n", "error: a mapping key must be a scalar"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(ReadersTest, Json) {
  const Case cases[] = {
      {"json", "{}", "{}"},
      {"json", "{\"A\": 1, \"b\": 1.5, \"c\": \"x\", \"d\": [true, null], \"E\": {\"F\": -2}}",
       "{a=f:1 b=f:1.5 c=\"x\" d=[b:true null] e={F=f:-2}}"},
      {"json", "{\"big\": 18446744073709551615}", "{big=f:18446744073709551616}"},
      {"json", "", "error: line 1, column 1"},
      {"json", "[1]", "error: the top level is not an object"},
      {"json", "{\"a\": 1,\n \"b\": }", "error: line 2, column 7"},
      {"json", "{\"a\": 1} x", "error: line 1"},
      {"json", "{\"a\": \"\\q\"}", "error: line 1"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(ReadersTest, Toml) {
  // TOML keeps integers and floats apart, turns a local date into text, and turns an array of
  // tables into a list of maps; a repeated key is an error reported on the line of the repeat.
  const Case cases[] = {
      {"toml", "", "{}"},
      {"toml", "A = 1\nb = 1.5\nc = \"x\"\nd = [true, false]\n[E]\nF = 'lit'\n",
       // toml++ keeps a table's keys sorted (upper case first), not in input order.
       "{a=i:1 e={F=\"lit\"} b=f:1.5 c=\"x\" d=[b:true b:false]}"},
      {"toml", "d = 1979-05-27\n", "{d=\"1979-05-27\"}"},
      {"toml", "[[files]]\npath = \"/p\"\n", "{files=[{path=\"/p\"}]}"},
      {"toml", "a = \n", "error: line 1"},
      {"toml", "a = 1\na = 2\n", "error: line 2"},
      {"toml", "a = [1,\n", "error: line"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(ReadersTest, Hcl) {
  // In HCL, 010 is octal 8, -0x10 is -16 and 1e3 is a float. Lists allow a trailing comma. Blocks
  // become maps and each label adds a nesting level. For repeated names the later attribute wins,
  // repeated blocks merge key by key (b ends as 3), and an attribute after a block replaces it.
  // <<EOF keeps indentation, while <<-EOT strips the shared four spaces. Bare words such as nope
  // are refused, and errors give line and column.
  const Case cases[] = {
      {"hcl", "", "{}"},
      {"hcl", "# c\n// c\n/* multi\nline */ A = 1\nb = 1.5\nc = \"x\"\nd = true\ne = -0x10\nf = 1e3\ng = 010\n",
       "{a=i:1 b=f:1.5 c=\"x\" d=b:true e=i:-16 f=f:1000 g=i:8}"},
      {"hcl", "l = [1, \"two\", [false],]\n", "{l=[i:1 \"two\" [b:false]]}"},
      {"hcl", "s = \"q\\\"\\\\\\n\\t\\u00e9\\U0001F600\"\n", "{s=\"q\\\"\\\\\\n\\t\u00e9\U0001F600\"}"},
      {"hcl", "Block {\n  Inner = 1\n  deeper { x = \"y\" }\n}\n", "{block={Inner=i:1 deeper={x=\"y\"}}}"},
      {"hcl", "svc \"web\" \"a\" { port = 80 }\nsvc \"db\" { port = 5432 }\n",
       "{svc={web={a={port=i:80}} db={port=i:5432}}}"},
      {"hcl", "o = { a = 1, b = \"2\" }\n", "{o={a=i:1 b=\"2\"}}"},
      {"hcl", "a = 1\na = 2\n", "{a=i:2}"},
      {"hcl", "a = 1\na { b = 1 }\na { c = 2, b = 3 }\n", "{a={b=i:3 c=i:2}}"},
      {"hcl", "a { b = 1 }\na = 2\nz = 0\n", "{a=i:2 z=i:0}"},
      {"hcl", "a \"x\" { v = 1 }\na \"y\" { v = 2 }\na \"x\" { w = 3 }\n",
       "{a={x={v=i:1 w=i:3} y={v=i:2}}}"},
      {"hcl", "h = <<EOF\nline one\n  line two\nEOF\n", "{h=\"line one\\n  line two\\n\"}"},
      {"hcl", "h = <<-EOT\n    one\n      two\n    EOT\n", "{h=\"one\\n  two\\n\"}"},
      {"hcl", "\"quoted key\" = 1\n", "{quoted key=i:1}"},
      {"hcl", "a = \n", "error: line 2, column 1: expected a value"},
      {"hcl", "a = \"open\n", "error: line 1, column 5: unterminated string"},
      {"hcl", "a 1\n", "error: line 1, column 3: expected \"=\" or \"{\" after a"},
      {"hcl", "b {\n a = 1\n", "error: line 3, column 1: expected \"}\""},
      {"hcl", "}\n", "error: unexpected \"}\""},
      {"hcl", "a = [1 2]\n", "error: expected \",\" or \"]\""},
      {"hcl", "a = nope\n", "error: line 1, column 5: a value that is not text must be"},
      {"hcl", "/* never closed", "error: line 1, column 1: unterminated comment"},
      {"hcl", "h = <<EOF\nno end\n", "error: heredoc not closed by EOF"},
      {"hcl", "a = \"\\x\"\n", "error: line 1, column 6: unknown escape"},
      {"hcl", "a = 99999999999999999999\n", "error: number out of range"},
      {"hcl", "a = 1.2.3\n", "error: malformed number"},
  };
  for (const auto& c : cases) Check(c);
}

// A parse error goes to the journal: it names the place, never the text of
// a value, which is often an account key or a password.
TEST(ReadersTest, ParseErrorsNeverShowAValue) {
  // Each input puts the marker s3cr3t where a value is read and makes that read fail.
  const std::pair<const char*, const char*> cases[] = {
      {"hcl", "api_key = s3cr3t\n"},
      {"hcl", "api_key = \"s3cr3t\\q\"\n"},
      {"hcl", "api_key = 12s3cr3t\n"},
      {"hcl", "api_key = 9999999999999999999999s3cr3t\n"},
      {"yaml", "api_key: !!int s3cr3t\n"},
      {"yaml", "api_key: !!bool s3cr3t\n"},
      {"yaml", "api_key: [s3cr3t\n"},
      {"json", "{\"api_key\": s3cr3t}"},
      {"toml", "api_key = s3cr3t\n"},
      {"toml", "api_key = \"s3cr3t\\q\"\n"},
      {"toml", "api_key = 's3cr3t\n"},
  };
  for (const auto& [type, input] : cases) {
    auto got = ParseConfig(type, input);
    // An input that parses is a failure in itself, and there is no message to inspect, so the loop
    // moves on.
    if (got.has_value()) {
      ADD_FAILURE() << type << " parsed " << input;
      continue;
    }
    EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos)
        << type << " " << input << ": " << got.error().message();
  }
}

TEST(ReadersTest, Properties) {
  const Case cases[] = {
      {"properties", "", "{}"},
      {"properties", "a=1\nB: two\nc three\n  d  =  spaced value  \n",
       "{a=\"1\" b=\"two\" c=\"three\" d=\"spaced value  \"}"},
      {"props", "# comment\n! comment\n\nempty\nx=\n", "{empty=\"\" x=\"\"}"},
      {"prop", "long = one \\\n     two \\\n  three\nnext=1\n", "{long=\"one two three\" next=\"1\"}"},
      {"properties", "k\\=ey = v\\tw\\u00e9\\\\\nk\\ 2=v\\=\\:\n", "{k=ey=\"v\\tw\u00e9\\\\\" k 2=\"v=:\"}"},
      {"properties", "a=1\r\nb=2\rc=3", "{a=\"1\" b=\"2\" c=\"3\"}"},
      {"properties", "# comment ending in backslash \\\nk=v\n", "{k=\"v\"}"},
      {"properties", "a=1\na=2\n", "{a=\"2\"}"},
      {"properties", "trailing=x\\", "{trailing=\"x\"}"},
      {"properties", "ok=1\nbad=\\u12G4\n", "error: line 2: malformed \\uXXXX escape"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(ReadersTest, UnsupportedTypes) {
  // Type names match exactly, so "YML" and "Json" are refused even though lower-case forms are
  // accepted.
  for (const char* type : {"", "YML", "Json", "ini", "txt"}) {
    auto got = ParseConfig(type, "a: 1");
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error().message(), "Unsupported Config Type " + text::Quote(type));
  }
  // Parse errors carry the prefix "While parsing config: " ahead of the position.
  EXPECT_EQ(ParseConfig("yaml", "a: [").error().message().rfind("While parsing config: line 1", 0), 0u);
}

TEST(ReadersTest, ConfigTypeOfPath) {
  // The type is the text after the last dot of the final path component, with case kept: a dot in
  // a directory name does not count, and a trailing dot gives "".
  struct {
    std::string path, want;
  } cases[] = {
      {"/etc/a/config.yml", "yml"}, {"/etc/a.d/config", ""}, {"x.tar.json", "json"},
      {"config.", ""},              {"", ""},                {"/a/b.YML", "YML"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigTypeOf(c.path), c.want) << c.path;
}

// Deep nesting and alias bombs end in an error, never in a crash.
TEST(ReadersTest, HostileNestingIsRefused) {
  // 100000 levels of brackets for each flow syntax.
  const int n = 100000;
  std::string yamlFlow = "a: " + std::string(n, '[') + std::string(n, ']') + "\n";
  std::string yamlBlock;
  // 600 lines, each indented one space deeper, giving a 600-level block mapping.
  for (int i = 0; i < 600; ++i) yamlBlock += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  std::string json = "{\"a\":" + std::string(n, '[') + std::string(n, ']') + "}";
  std::string toml = "a = " + std::string(n, '[') + std::string(n, ']') + "\n";
  // One TOML table header with 2001 dotted segments.
  std::string tomlTables = "[" + std::string("a") ;
  for (int i = 0; i < 2000; ++i) tomlTables += ".a";
  tomlTables += "]\n";
  std::string hcl = "a = " + std::string(n, '[') + std::string(n, ']') + "\n";
  std::string hclBlocks;
  // 100000 nested "b {" openings, none of them closed.
  for (int i = 0; i < n; ++i) hclBlocks += "b {";
  // a holds 10 scalars, and each letter from b to k lists ten aliases of the previous one, so full
  // expansion of k would produce 10^11 scalars.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  const std::pair<std::string, std::string> cases[] = {
      {"yaml", yamlFlow}, {"yaml", yamlBlock}, {"yaml", bomb}, {"json", json},
      {"toml", toml},     {"toml", tomlTables}, {"hcl", hcl},  {"hcl", hclBlocks},
  };
  for (const auto& [type, input] : cases) {
    auto got = ParseConfig(type, input);
    // Only an error is required; which limit triggers it is left to each reader.
    EXPECT_FALSE(got.has_value()) << type << " input of " << input.size() << " bytes";
  }
}

// Random bytes and random mutations of valid files: every reader returns
// a value or an error.
TEST(ReadersTest, ArbitraryBytesNeverCrash) {
  const std::pair<std::string, std::string> seeds[] = {
      {"yaml", "a: [1, {b: \"x\"}]\nc: &r yes\nd: *r\n"},
      {"json", "{\"a\": [1, {\"b\": \"x\\u00e9\"}], \"c\": true}"},
      {"toml", "a = [1, 2]\n[b]\nc = \"x\"\n[[d]]\ne = 1979-05-27T07:32:00Z\n"},
      {"hcl", "a = [1, \"x\"]\nb \"l\" { c = <<EOF\ntext\nEOF\n}\n/* c */ d = 0x1f\n"},
      {"properties", "a=1\nb : x\\\n  y\nc\\u0041=\\t\n"},
  };
  // A fixed seed makes every run produce the same mutated inputs, so a crash can be reproduced.
  std::mt19937 rng(12345);
  for (const auto& [type, seed] : seeds) {
    for (int round = 0; round < 300; ++round) {
      std::string input = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      // The emptiness check keeps rng() % input.size() from dividing by zero after erases shrink
      // the input.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        size_t at = rng() % input.size();
        switch (rng() % 3) {
          // Mutations are: overwrite with any byte, erase one to three bytes (erase stops at the
          // end), or insert a structural character. The literal holds 15 characters, so index 15
          // selects its terminating NUL byte.
          case 0: input[at] = static_cast<char>(rng() % 256); break;
          case 1: input.erase(at, 1 + rng() % 3); break;
          default: input.insert(at, 1, "[]{}\"'\\=:,\n#&*<"[rng() % 16]); break;
        }
      }
      (void)ParseConfig(type, input);
    }
  }
}

}  // namespace
}  // namespace qcla::settings
