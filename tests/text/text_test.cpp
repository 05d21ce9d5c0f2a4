#include <gtest/gtest.h>

#include <chrono>

#include "text/hex.h"
#include "text/json_string.h"
#include "text/line_column.h"
#include "text/path.h"
#include "text/quote.h"
#include "text/time_format.h"
#include "text/trim.h"
#include "text/url_redact.h"
#include "text/utf8.h"

namespace qcla::text {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  hello\r\n", "hello"},
      {"\t\v\f a b \n", "a b"},
      {"\xc2\x85x\xc2\xa0", "x"},                            // U+0085, U+00A0
      {"\xe2\x80\x83x\xe3\x80\x80", "x"},                    // em space, ideographic space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                    // line and paragraph separators
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                    // zero width space is not White_Space
      {"\xa0x\xa0", "\xa0x\xa0"},                            // lone bytes: invalid UTF-8, kept
      {"\xc2 x", "\xc2 x"},                                  // truncated sequence is not space
      {"x \x80", "x \x80"},                                  // stray continuation byte at the end
      {"\xe3\x81\x82 ", "\xe3\x81\x82"},                     // multibyte text is kept whole
      {" \n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Quote, EscapesLikeAGoQuotedString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"<root>=INFO", R"("<root>=INFO")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
}

TEST(TimeFormat, LayoutsInUtc) {
  using namespace std::chrono;
  SysSeconds t = sys_days{2019y / 3 / 4} + 5h + 6min + 7s;
  EXPECT_EQ(FormatDateTime(t), "2019-03-04 05:06:07");
  EXPECT_EQ(FormatRfc3339(t), "2019-03-04T05:06:07Z");
  EXPECT_EQ(UnixTimestamp(t + milliseconds(999)), "1551675967");
}

TEST(TimeFormat, ParseDateTime) {
  struct Case {
    std::string in;
    long long want;  // -1: rejected
  } cases[] = {
      {"2019-03-04 05:06:07", 1551675967},
      {"2019-03-04 05:06:07.123456", 1551675967},
      {"2019-03-04 05:06:07.123456789", 1551675967},
      {"2019-03-04 05:06:07.1234567891", -1},
      {"2019-03-04 05:06:07.", -1},
      {"0000-00-00 00:00:00", -1},
      {"2019-02-29 00:00:00", -1},
      {"2019-03-04 24:00:00", -1},
      {"2019-03-04T05:06:07", -1},
      {"2019-03-04 05:06:07Z", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseDateTime(c.in);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(got->time_since_epoch().count(), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace qcla::text

namespace qcla::text {
namespace {

TEST(Utf8CutPointTest, NeverSplitsAValidCharacter) {
  struct Case {
    std::string s;
    size_t limit;
    size_t want;
  };
  const std::string three = "\xe2\x82\xac";  // U+20AC, three bytes
  const Case cases[] = {
      {"abc", 5, 3},
      {"abc", 2, 2},
      {three + three, 4, 3},
      {three + three, 5, 3},
      {three + three, 6, 6},
      {"a\xf0\x9f\x98\x80", 4, 1},        // a four-byte character after one byte
      {"a\xf0\x9f\x98\x80", 5, 5},
      {"\x80\x80\x80\x80\x80", 2, 2},     // stray continuation bytes cut anywhere
      {"ab\xe2\x82", 3, 3},                // a truncated sequence is invalid bytes
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8CutPoint(c.s, c.limit), c.want) << c.limit;
  }
}

}  // namespace
}  // namespace qcla::text

namespace qcla::text {
namespace {

TEST(StripUserinfoTest, RemovesCredentialsOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://user:secret@logs.example/ingest/?a=b", "https://logs.example/ingest/?a=b"},
      {"http://u:p@ss@127.0.0.1:8080", "http://127.0.0.1:8080"},
      // A password may hold "/", "?" or "#" as typed: all before the
      // last "@" may be userinfo.
      {"http://localhost:pa/ss@127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://u:p?a#ss@host/", "http://host/"},
      {"https://logs.example/path@x", "https://x"},
      // No scheme, or a scheme without its ":".
      {"user:pw@host/x", "host/x"},
      {"https//user:pw@host", "https//host"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripUserinfo(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qcla::text

namespace qcla::text {
namespace {

TEST(JsonEscapeTest, OneRuleForEveryJsonText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"q\" \\ \n\r\t", R"(\"q\" \\ \n\r\t)"},
      {std::string("\x00\x01\x1f\x7f", 4), R"(\u0000\u0001\u001f)" "\x7f"},
      {"<a href='x'>&</a>", R"(\u003ca href='x'\u003e\u0026\u003c/a\u003e)"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"(line\u2028para\u2029)"},
      {"bad \xff \xc3 \xed\xa0\x80", R"(bad \ufffd \ufffd \ufffd\ufffd\ufffd)"},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, "[" + c.want) << Quote(c.in);
  }
}

TEST(HexTest, DigitsAndPercentEscapes) {
  EXPECT_EQ(kLowerHexDigits, "0123456789abcdef");
  EXPECT_EQ(kUpperHexDigits, "0123456789ABCDEF");
  std::string out;
  for (unsigned char c : {0x00, 0x2f, 0xc3, 0xff}) AppendPercentEscape(out, c);
  EXPECT_EQ(out, "%00%2F%C3%FF");
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('b'), 11);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

TEST(BaseNameTest, TextAfterTheLastSlash) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/var/log/app.log", "app.log"}, {"app.log", "app.log"}, {"dir/", ""},
      {"/", ""},                       {"", ""},                {"a/b/.swp", ".swp"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.in), c.want) << c.in;
}

TEST(LineColumnTest, OfAByteOffset) {
  struct Case {
    std::string text;
    size_t offset, line, column;
  };
  const Case cases[] = {
      {"", 0, 1, 1},         {"abc", 0, 1, 1},      {"abc", 2, 1, 3},   {"ab\ncd", 3, 2, 1},
      {"ab\ncd", 4, 2, 2},   {"ab\n\ncd", 4, 3, 1}, {"abc", 99, 1, 4},  {"a\n", 2, 2, 1},
  };
  for (const auto& c : cases) {
    LineColumn at = LineColumnAt(c.text, c.offset);
    EXPECT_EQ(at.line, c.line) << Quote(c.text) << " at " << c.offset;
    EXPECT_EQ(at.column, c.column) << Quote(c.text) << " at " << c.offset;
  }
}

}  // namespace
}  // namespace qcla::text
