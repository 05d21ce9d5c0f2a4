// The handler's steps on fully read requests, against a recording sink.
#include <gtest/gtest.h>

#include <vector>

#include "sources/intake/intake_handler.h"

namespace qcla::intake {
namespace {

// Keeps every accepted record in memory. When full is set, every append path refuses and stores
// nothing, which stands in for a queue with no room. Append passes on to TryAppend, so both follow
// the same full check.
class RecordingSink : public RecordSink {
 public:
  bool Append(LogMessage m) override { return TryAppend(std::move(m)); }
  bool TryAppend(LogMessage&& m) override {
    if (full) return false;
    records.push_back(std::move(m));
    return true;
  }
  bool closing() const override { return false; }
  // The position and wait arguments are ignored. A full sink returns kFull and leaves the batch
  // untouched. Otherwise all records are moved out and the batch is cleared, as the caller expects
  // after an accepted batch.
  Admission AppendBatch(std::vector<LogMessage>& batch, const SourcePosition*, bool) override {
    if (full) return Admission::kFull;
    for (LogMessage& m : batch) records.push_back(std::move(m));
    batch.clear();
    return Admission::kAccepted;
  }
  std::vector<LogMessage> records;
  bool full = false;
};

// The only media type whose body the handler reads as a form. Any parameters after it, such as a
// charset, are ignored.
constexpr const char* kForm = "application/x-www-form-urlencoded";

// Each case is a request as if it were already fully read. The rules it checks follow the order of
// the cases. The method must be exactly "POST", with case counted, and this is checked before any
// parsing, so a bad type or escape is not reported then. The body counts only for a form type, so
// multipart or a missing type leaves it unread. Body fields win over query fields. Values are
// trimmed, including Unicode spaces such as NBSP and em space. An empty message is reported before
// an empty streamUuid.
TEST(IntakeHandlerTest, Steps) {
  struct Case {
    std::string name;
    std::string method;
    std::string query;
    std::optional<std::string> contentType;
    std::string body;
    bool bodyFailed;
    std::string wantError;
    std::string wantMessage;  // of the queued record, when there is one
    std::string wantStream;
  } cases[] = {
      {"accepted", "POST", "", kForm, "streamUuid=abc&message=hello", false, "", "hello", "abc"},
      {"trimmed", "POST", "", kForm, "streamUuid=+abc%0A&message=%20%20hello%0A", false, "", "hello", "abc"},
      {"unicode spaces trimmed", "POST", "", kForm, "streamUuid=s&message=%C2%A0hi%E2%80%83", false, "", "hi", "s"},
      {"charset parameter", "POST", "", "Application/X-WWW-Form-Urlencoded; charset=utf-8",
       "streamUuid=s&message=m", false, "", "m", "s"},
      {"query only", "POST", "streamUuid=abc&message=hello", std::nullopt, "", false, "", "hello", "abc"},
      {"body before query", "POST", "message=fromquery&streamUuid=q", kForm, "message=frombody", false, "",
       "frombody", "q"},
      {"empty body value still wins", "POST", "message=fromquery&streamUuid=q", kForm, "message=", false,
       "The field message cannot be empty", "", ""},
      {"first of repeated", "POST", "", kForm, "streamUuid=a&streamUuid=b&message=1&message=2", false, "", "1",
       "a"},
      {"semicolon separator", "POST", "", kForm, "streamUuid=a;message=m", false, "", "m", "a"},
      {"GET", "GET", "streamUuid=a&message=m", std::nullopt, "", false,
       "HTTP Method \"GET\" is not allowed, only POST", "", ""},
      {"lower-case post", "post", "streamUuid=a&message=m", std::nullopt, "", false,
       "HTTP Method \"post\" is not allowed, only POST", "", ""},
      {"method before form", "PUT", "m=%zz", "bad type/", "", false,
       "HTTP Method \"PUT\" is not allowed, only POST", "", ""},
      {"bad query escape", "POST", "message=%zz", std::nullopt, "", false, "Unable to parse post data", "", ""},
      {"bad body escape", "POST", "", kForm, "streamUuid=a&message=%zz", false, "Unable to parse post data", "",
       ""},
      {"bad content type", "POST", "streamUuid=a&message=m", "text/", "", false, "Unable to parse post data",
       "", ""},
      {"body too large", "POST", "streamUuid=a&message=m", kForm, "", true, "Unable to parse post data", "", ""},
      {"too large but not a form", "POST", "streamUuid=a&message=m", "text/plain", "", true, "", "m", "a"},
      {"multipart not read", "POST", "", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nhi\r\n--x--", false,
       "The field message cannot be empty", "", ""},
      {"octet-stream body not read", "POST", "", std::nullopt, "streamUuid=a&message=m", false,
       "The field message cannot be empty", "", ""},
      {"both empty names message", "POST", "", kForm, "streamUuid=%20&message=%09", false,
       "The field message cannot be empty", "", ""},
      {"blank stream", "POST", "", kForm, "streamUuid=%20&message=m", false,
       "The field streamUuid cannot be empty", "", ""},
      {"stream missing", "POST", "", kForm, "message=m", false, "The field streamUuid cannot be empty", "", ""},
      {"message at the bound", "POST", "", kForm, "streamUuid=s&message=" + std::string(1 << 20, 'x'), false,
       "", std::string(1 << 20, 'x'), "s"},
      {"message over the bound, after trimming", "POST", "", kForm,
       "streamUuid=s&message=%20" + std::string((1 << 20) + 1, 'x'), false,
       "The field message is longer than 1048576 bytes", "", ""},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    IntakeRequest req;
    req.method = c.method;
    req.rawQuery = c.query;
    if (c.contentType) req.contentType = *c.contentType;
    req.body = c.body;
    req.bodyFailed = c.bodyFailed;
    // RecordOrigin supplies the record's InstanceId and Hostname. HandleIntake returns the refusal
    // text, or "" when the record was queued.
    std::string got = HandleIntake(req, RecordOrigin{"i-123", "host-a"}, sink);
    EXPECT_EQ(got, c.wantError) << c.name;
    // A case that is accepted must queue exactly one record, and a refused case must queue none.
    if (c.wantError.empty()) {
      ASSERT_EQ(sink.records.size(), 1u) << c.name;
      const LogMessage& r = sink.records[0];
      EXPECT_EQ(r.Message, c.wantMessage) << c.name;
      EXPECT_EQ(r.StreamUuid, c.wantStream) << c.name;
      EXPECT_EQ(r.InstanceId, "i-123");
      EXPECT_EQ(r.Hostname, "host-a");
      EXPECT_FALSE(r.Timestamp.empty());
      // The timestamp must be made of digits only, and at least one.
      EXPECT_EQ(r.Timestamp.find_first_not_of("0123456789"), std::string::npos);
    } else {
      EXPECT_TRUE(sink.records.empty()) << c.name;
    }
  }
}

// With the sink refusing, the handler returns the full-queue reason and nothing is stored. A
// default RecordOrigin is enough because no record is kept.
TEST(IntakeHandlerTest, FullQueueRefusesWithoutQueueing) {
  RecordingSink sink;
  sink.full = true;
  IntakeRequest req;
  req.method = "POST";
  req.rawQuery = "streamUuid=a&message=m";
  EXPECT_EQ(HandleIntake(req, {}, sink), "The message queue is full, try again later");
  EXPECT_TRUE(sink.records.empty());
}

// True only for a POST whose Content-Type parses as the form type, whatever its parameters. A
// missing header, or one that does not parse, means the body is not read.
TEST(IntakeHandlerTest, ReadsFormBodyOnlyForFormPosts) {
  EXPECT_TRUE(ReadsFormBody("POST", std::string_view("application/x-www-form-urlencoded; charset=x")));
  EXPECT_FALSE(ReadsFormBody("PUT", std::string_view("application/x-www-form-urlencoded")));
  EXPECT_FALSE(ReadsFormBody("POST", std::nullopt));
  EXPECT_FALSE(ReadsFormBody("POST", std::string_view("text/")));
}

}  // namespace
}  // namespace qcla::intake
