#include "delivery/batch_encoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "delivery/form_decode.h"
#include "text/utf8.h"

namespace qcla::delivery {
namespace {

// Every field but the message is fixed, so the expected JSON in each test spells those values in
// the order timestamp, instanceId, hostname, message, streamUuid.
LogMessage Record(std::string message) {
  return LogMessage{"1765000000", "i-0abc", "web-1", std::move(message), "stream-1"};
}

// The JSON string content that a message text becomes.
TEST(BatchEncoderTest, EscapesMessageText) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5) + "\x01\x1f", "nul\\u0000x\\u0001\\u001f"},
      {"<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
      {"del\x7f and / slash", "del\x7f and / slash"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff", "\\ufffd"},                              // never starts a sequence
      {"a\x80z", "a\\ufffdz"},                          // stray continuation byte
      {"\xc0\xaf", "\\ufffd\\ufffd"},                   // overlong '/'
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},        // encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xe2\x82", "\\ufffd\\ufffd"},                   // truncated at the end
      {"\xe2\x82x", "\\ufffd\\ufffdx"},                 // truncated before ASCII
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"<\n\xfe", "\\u003c\\n\\ufffd"},
  };
  for (const Case& c : cases) {
    std::vector<LogMessage> batch = {Record(c.input)};
    // The expected text pins the key order and shows no whitespace between tokens; only the
    // message part changes from case to case.
    std::string want = "[{\"timestamp\":\"1765000000\",\"instanceId\":\"i-0abc\",\"hostname\":"
                       "\"web-1\",\"message\":\"" + c.want + "\",\"streamUuid\":\"stream-1\"}]";
    std::string got = EncodeBatchJson(batch);
    EXPECT_EQ(got, want) << "input: " << c.input;
    // Equality alone would not catch an escape that a JSON reader rejects, so each output must
    // also parse without error.
    boost::system::error_code ec;
    boost::json::parse(got, ec);
    EXPECT_FALSE(ec) << "not valid JSON: " << got;
  }
}

TEST(BatchEncoderTest, FormEncodesNamesAndValues) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"k=v&x+y%z/?#", "k%3Dv%26x%2By%25z%2F%3F%23"},
      {"\"{}[]:,\\", "%22%7B%7D%5B%5D%3A%2C%5C"},
      {std::string("\0\n\x7f\xc3\xa9\xff", 6), "%00%0A%7F%C3%A9%FF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    AppendFormEncoded(got, c.input);
    EXPECT_EQ(got, c.want) << "input: " << c.input;
  }
  // A literal '+' must become %2B, because a bare '+' in the body stands for a space.
  EXPECT_EQ(PingBody("key with+plus"), "apiKey=key+with%2Bplus");
}

// The one-pass body equals the form encoding of the JSON text, field by
// field, for every kind of byte; and the reused buffer carries nothing over.
TEST(BatchEncoderTest, BodyIsTheFormOfTheJsonText) {
  // Every record puts a control byte, separator bytes, an invalid byte and characters to escape in
  // a different field, and 700 records force the buffer to grow well past one record.
  std::vector<LogMessage> big;
  for (int i = 0; i < 700; ++i) {
    big.push_back(LogMessage{std::to_string(1765000000 + i), "i-\x01", "h\xe2\x80\xa8",
                             "msg " + std::to_string(i) + " <&> \"q\" \xff\xc3\xa9\t~",
                             "s/" + std::to_string(i % 3)});
  }
  std::vector<LogMessage> small = {Record("last one")};
  BatchEncoder encoder;
  // Running big, then small, then big again shows two things: the small body would differ from
  // want if bytes from the first big batch stayed in the buffer, and the second big batch has to
  // grow the buffer again.
  for (const auto* batch : {&big, &small, &big}) {
    std::string body(encoder.Encode("k&y z", *batch));
    std::string want = "apiKey=k%26y+z&messages=";
    AppendFormEncoded(want, EncodeBatchJson(*batch));
    ASSERT_EQ(body, want);
    auto fields = testing::DecodeForm(body);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].first, "apiKey");
    EXPECT_EQ(fields[0].second, "k&y z");
    EXPECT_EQ(fields[1].first, "messages");
    EXPECT_EQ(boost::json::parse(fields[1].second).as_array().size(), batch->size());
  }
  // An empty batch still gives the array "[]", which form-encodes to %5B%5D.
  EXPECT_EQ(std::string(encoder.Encode("k", {})), "apiKey=k&messages=%5B%5D");
}

// Valid text comes back unchanged through a JSON reader.
TEST(BatchEncoderTest, ValidTextRoundTrips) {
  // The first record, with all five fields empty, checks that empty fields are still written as ""
  // values.
  std::vector<LogMessage> batch = {
      LogMessage{"", "", "", "", ""},
      LogMessage{"1", "i-1", "host", "<tag attr=\"v\">\\ \u00e9\u2028\u2029\U0001F600\x1b[0m", "s"},
  };
  auto parsed = boost::json::parse(EncodeBatchJson(batch)).as_array();
  ASSERT_EQ(parsed.size(), 2u);
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& o = parsed[i].as_object();
    EXPECT_EQ(o.size(), 5u);
    EXPECT_EQ(o.at("timestamp").as_string(), batch[i].Timestamp);
    EXPECT_EQ(o.at("instanceId").as_string(), batch[i].InstanceId);
    EXPECT_EQ(o.at("hostname").as_string(), batch[i].Hostname);
    EXPECT_EQ(o.at("message").as_string(), batch[i].Message);
    EXPECT_EQ(o.at("streamUuid").as_string(), batch[i].StreamUuid);
  }
}

// A byte-at-a-time reference of the string escaping, to check the
// encoder's 16-byte runs at every position and length.
std::string ReferenceJson(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    text::Decoded d = text::DecodeRune(s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", c);
    } else if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else {
      out += s.substr(0, d.size);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

TEST(BatchEncoderTest, MatchesAByteAtATimeReference) {
  const std::vector<std::string> pieces = {
      "a", "Z", "7", "-", "_", ".", "~", " ", "/", "\"", "\\", "<", "&", "\n", "\x01", "\x7f",
      "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xff", "\x80", "\xe2\x82", "word"};
  // The fixed seed makes all 400 rounds repeat exactly, so a failure can be reproduced.
  std::mt19937 rng(7);
  BatchEncoder encoder;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Pieces are added until the text reaches len, so it can overshoot by up to three bytes.
    // Lengths from 0 to about 72 place escapes at every offset inside and across 16-byte runs.
    size_t len = rng() % 70;
    while (text.size() < len) text += pieces[rng() % pieces.size()];
    std::vector<LogMessage> batch = {LogMessage{"1", "i", "h", text, "s"}};
    std::string json = "[{\"timestamp\":\"1\",\"instanceId\":\"i\",\"hostname\":\"h\","
                       "\"message\":\"" + ReferenceJson(text) + "\",\"streamUuid\":\"s\"}]";
    ASSERT_EQ(EncodeBatchJson(batch), json) << "text: " << text;
    std::string body = "apiKey=k&messages=";
    // An independent form encoder. Only alphanumerics and "-_.~" pass through unchanged; '"'
    // (0x22) becomes %22.
    for (unsigned char c : json) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        body += static_cast<char>(c);
      } else if (c == ' ') {
        body += '+';
      } else {
        body += fmt::format("%{:02X}", c);
      }
    }
    ASSERT_EQ(std::string(encoder.Encode("k", batch)), body) << "text: " << text;
  }
}

// The buffer grows with what is written, not with eight times a record,
// pieces of a long field never split a character, and an oversized batch's
// memory is given back before the next one.
TEST(BatchEncoderTest, BufferFollowsWhatIsWrittenAndShrinksAfterALargeBatch) {
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"plain 1 MiB", std::string(1 << 20, 'a')},
      // 64 KiB pieces fall inside these characters; each must stay whole.
      {"three-byte characters", [] {
         std::string s;
         while (s.size() < (1 << 20)) s += "\xe2\x82\xac";
         return s;
       }()},
      {"escaped bytes", std::string(1 << 20, '\x01')},  // 8 MiB of body
  };
  for (const Case& c : cases) {
    BatchEncoder encoder;
    // A short record after the large one makes the encoder keep writing into the grown buffer.
    std::vector<LogMessage> large = {Record(c.message), Record("next")};
    std::string body(encoder.Encode("k", large));
    std::string want = "apiKey=k&messages=";
    AppendFormEncoded(want, EncodeBatchJson(large));
    ASSERT_EQ(body, want) << c.name;
    // The bound of twice the body plus 1 MiB allows growth by doubling but not a fixed worst case
    // per record.
    EXPECT_LE(encoder.capacity(), 2 * body.size() + (1 << 20)) << c.name;
    std::vector<LogMessage> small = {Record("small")};
    std::string next(encoder.Encode("k", small));
    EXPECT_NE(next.find("small"), std::string::npos);
    // Only a body larger than kRetainedCapacity must be followed by a drop to 64 KiB or less after
    // the small batch.
    if (body.size() > BatchEncoder::kRetainedCapacity) {
      EXPECT_LE(encoder.capacity(), 64u << 10) << c.name << ": memory given back";
    }
  }
}

}  // namespace
}  // namespace qcla::delivery
