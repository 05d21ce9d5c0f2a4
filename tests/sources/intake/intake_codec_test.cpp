// The pure pieces of the intake endpoint: form decoding, media types,
// request paths and the reply bytes.
#include <gtest/gtest.h>

#include "sources/intake/intake_form.h"
#include "sources/intake/intake_path.h"
#include "sources/intake/intake_reply.h"

namespace qcla::intake {
namespace {

// Flattens a parse result into one "[name=value]" per pair, in parse order, or "error" when the
// parse failed. An empty input with no pairs renders as "", which keeps it apart from a failure.
std::string Render(const Result<FormValues>& r) {
  if (!r) return "error";
  std::string out;
  for (const auto& [n, v] : r->pairs()) out += "[" + n + "=" + v + "]";
  return out;
}

// The cases set the decoding rules. Both '&' and ';' separate pairs, and empty segments between
// them are dropped. A name with no '=' gets an empty value. Only the first '=' splits, so "a=b=c"
// is name "a" with value "b=c". '+' becomes a space and %XX is decoded in either letter case.
// Repeated names are kept in order. One bad or cut-off escape, in a value or a name, fails the
// whole input, even after good pairs ("ok=1&bad=%").
TEST(IntakeFormTest, DecodesPairs) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", ""},
      {"a=1&b=2", "[a=1][b=2]"},
      {"a=1;b=2", "[a=1][b=2]"},
      {"a=1&&;b=2&", "[a=1][b=2]"},
      {"flag&x=", "[flag=][x=]"},
      {"a=b=c", "[a=b=c]"},
      {"=v", "[=v]"},
      {"m=hello+world%21", "[m=hello world!]"},
      {"m=%e2%82%AC%2B", "[m=\xe2\x82\xac+]"},
      {"a=1&a=2", "[a=1][a=2]"},
      {"m=%zz", "error"},
      {"m=%4", "error"},
      {"m=%", "error"},
      {"%g1=x", "error"},
      {"ok=1&bad=%", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(ParseForm(c.input)), c.want) << c.input;
}

// Append puts the query's pairs after the body's pairs, so First returns the body's value when
// both have the name. A present but empty body value beats a non-empty one that comes later. First
// gives "" both for an empty value and for a missing name, so a caller cannot tell the two apart
// through First alone.
TEST(IntakeFormTest, FirstValueWinsAndAppendKeepsOrder) {
  auto body = ParseForm("message=&message=second");
  auto query = ParseForm("message=query&streamUuid=q");
  ASSERT_TRUE(body && query);
  FormValues all = std::move(*body);
  all.Append(std::move(*query));
  EXPECT_EQ(all.First("message"), "");  // present but empty still wins
  EXPECT_EQ(all.First("streamUuid"), "q");
  EXPECT_EQ(all.First("absent"), "");
}

// Both sources are scanned into one IntakeFields, and a field already set is kept. Names are
// decoded before they are compared: "mess%61ge" matches message, but "stream+Uuid" decodes to
// "stream Uuid" and does not match. A bare "message" sets the field to present and empty. Every
// escape is still checked, even in fields that are not kept and in names, so a bad one anywhere
// fails the scan.
TEST(IntakeFormTest, ScanKeepsTheFirstFieldsAndChecksEveryEscape) {
  struct Case {
    std::string first, second;  // scanned in this order into one IntakeFields
    std::string want;           // "message|streamUuid" decoded, "-" when absent; or "error"
  } cases[] = {
      {"streamUuid=s&message=hello+world%21", "", "hello world!|s"},
      {"mess%61ge=m;stream%55uid=s", "", "m|s"},
      {"message=&message=second", "message=q&streamUuid=q", "|q"},
      {"message=body", "message=query&streamUuid=q", "body|q"},
      {"message", "", "|-"},
      {"messages=x&stream+Uuid=y", "", "-|-"},
      {"message=m&other=%zz", "", "error"},
      {"message=m", "streamUuid=%4", "error"},
      {"%g1=x&message=m", "", "error"},
      {"", "", "-|-"},
  };
  // The fields keep raw, still-encoded slices of the input, and decoding happens only here. "-"
  // marks a field that is absent, which differs from "", a field that is present and empty.
  auto show = [](const std::optional<std::string_view>& raw) {
    if (!raw) return std::string("-");
    std::string out;
    AppendFormDecoded(*raw, out);
    return out;
  };
  for (const auto& c : cases) {
    IntakeFields fields;
    // The && stops early, so the second source is not scanned once the first has failed.
    bool ok = ScanFormFields(c.first, fields) && ScanFormFields(c.second, fields);
    EXPECT_EQ(ok ? show(fields.message) + "|" + show(fields.streamUuid) : "error", c.want) << c.first;
  }
}

// ParseMediaType returns only the type/subtype, lower-cased, and drops the parameters. Spaces
// around the parts are ignored, and quoted values may hold spaces. One trailing ';' is accepted
// but ";;" is not. A bare type such as "text" passes. Refused inputs are: a missing type, an empty
// subtype, extra text after the type, a parameter with no '=', an unclosed quote, and a parameter
// name repeated in another case ("a" and "A").
TEST(IntakeFormTest, MediaType) {
  struct Case {
    std::string input;
    std::string want;  // "error" when the header cannot be parsed
  } cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", "application/x-www-form-urlencoded"},
      {"  text/plain ; charset=\"utf 8\" ; q=1", "text/plain"},
      {"text/plain;", "text/plain"},
      {"text", "text"},
      {"multipart/form-data; boundary=xyz", "multipart/form-data"},
      {"", "error"},
      {"/plain", "error"},
      {"text/", "error"},
      {"text/plain extra", "error"},
      {"text/plain; charset", "error"},
      {"text/plain; charset=\"open", "error"},
      {"text/plain; a=1; A=2", "error"},
      {"text/plain;;", "error"},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.input);
    EXPECT_EQ(got ? *got : "error", c.want) << c.input;
  }
}

// Cleaning joins repeated slashes, drops "." segments, resolves ".." without ever going above the
// root, adds a missing leading slash and keeps a trailing one. For example, "/a/b/../../.." goes
// to "/a", then "/", and the last ".." stays at "/".
TEST(IntakePathTest, CleanForm) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"/", "/"},        {"", "/"},           {"/a/b", "/a/b"},      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},       {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"}, {"/a/..", "/"},   {"/a/../", "/"},       {"a/b", "/a/b"},
      {"//", "/"},       {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.input), c.want) << c.input;
}

// The path is percent-decoded but not cleaned, so "%2F%2F" comes out as "//". The query is kept
// raw. An absolute URL gives its path and query, and an authority with no path gives an empty
// path. The '*' form, a relative target and a bad escape in the path are refused.
TEST(IntakePathTest, RequestTarget) {
  struct Case {
    std::string input;
    std::string path;  // "error" when refused
    std::string query;
  } cases[] = {
      {"/", "/", ""},
      {"/ingest?streamUuid=a&message=b", "/ingest", "streamUuid=a&message=b"},
      {"/a%2F%2Fb?x=%zz", "/a//b", "x=%zz"},  // the query stays encoded
      {"http://example.test:8181/p?q=1", "/p", "q=1"},
      {"http://example.test", "", ""},
      {"/bad%zz", "error", ""},
      {"*", "error", ""},
      {"relative/path", "error", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseRequestTarget(c.input);
    EXPECT_EQ(got ? got->path : "error", c.path) << c.input;
    if (got) {
      EXPECT_EQ(got->rawQuery, c.query) << c.input;
    }
  }
  // Escaping turns a space, '%' and each byte of a non-ASCII character into upper-case %XX, and
  // leaves '/' as it is.
  EXPECT_EQ(EscapeRequestPath("/a b/%/é"), "/a%20b/%25/%C3%A9");
}

TEST(IntakeReplyTest, ExactBytes) {
  struct Case {
    std::string error;
    std::string want;
  } cases[] = {
      {"", R"({"success":true,"error_message":""})"},
      {"The field message cannot be empty",
       R"({"success":false,"error_message":"The field message cannot be empty"})"},
      {"HTTP Method \"GET\" is not allowed, only POST",
       R"({"success":false,"error_message":"HTTP Method \"GET\" is not allowed, only POST"})"},
      {"<a> & \\ \n\t\x01", R"({"success":false,"error_message":"\u003ca\u003e \u0026 \\ \n\t\u0001"})"},
      {"caf\xc3\xa9 \xff", R"({"success":false,"error_message":"café \ufffd"})"},
      // The batch encoder's rule: the line and paragraph separators are
      // escaped too, so the reply is also valid JavaScript.
      {"line\xe2\x80\xa8para\xe2\x80\xa9",
       R"({"success":false,"error_message":"line\u2028para\u2029"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeIntakeReply(c.error), c.want) << c.error;
}

}  // namespace
}  // namespace qcla::intake
