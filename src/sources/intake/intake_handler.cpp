/*
 * Turns one read request into a queued record or an error text. ClassifyContentType decides
 * whether the body is a form. PrepareIntake checks the method, scans the body and then the query
 * into one IntakeFields, decodes and trims both fields, and checks emptiness and length in that
 * order. HandleIntake stamps a record with the time and origin, runs PrepareIntake and hands the
 * record to the sink without waiting.
 */
#include "sources/intake/intake_handler.h"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "core/record_limit.h"
#include "sources/intake/intake_form.h"
#include "text/time_format.h"
#include "text/trim.h"

namespace qcla::intake {

namespace {

constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";
// A request without Content-Type is treated as carrying opaque bytes.
constexpr std::string_view kDefaultContentType = "application/octet-stream";

// Decodes the raw field value into `out`, then trims it in place.
void DecodeTrimmed(std::string_view raw, std::string& out) {
  // Clearing first lets `out` be reused without keeping old text.
  out.clear();
  AppendFormDecoded(raw, out);
  std::string_view trimmed = text::TrimSpace(out);
  // Nothing was trimmed, so no bytes move.
  if (trimmed.size() == out.size()) return;
  // The offset math treats `trimmed` as a view inside `out`. The tail is erased before the head so
  // that `head` stays valid: "  hi " gives head 2, erase(4) leaves "  hi", and erase(0, 2) leaves
  // "hi".
  size_t head = static_cast<size_t>(trimmed.data() - out.data());
  out.erase(head + trimmed.size());
  out.erase(0, head);
}

// Ties the number written into kMessageTooLong to the bound, so a changed bound stops the build.
static_assert(kMaxMessageBytes == 1048576, "kMessageTooLong names the bound");

}  // namespace

// An empty header is treated like a missing one.
BodyKind ClassifyContentType(std::optional<std::string_view> contentType) {
  std::string_view value = contentType && !contentType->empty() ? *contentType : kDefaultContentType;
  // The form type as clients nearly always spell it needs no parsing.
  if (boost::beast::iequals(value, kFormMediaType)) return BodyKind::kForm;
  auto media = ParseMediaType(value);
  if (!media) return BodyKind::kBadContentType;
  // A header that fails ParseMediaType, such as "text/plain; a", is kBadContentType; other valid
  // types are kOther.
  return *media == kFormMediaType ? BodyKind::kForm : BodyKind::kOther;
}

bool ReadsFormBody(std::string_view method, std::optional<std::string_view> contentType) {
  // The method is compared case-sensitively, so "post" does not read a body.
  return method == "POST" && ClassifyContentType(contentType) == BodyKind::kForm;
}

bool PrepareIntake(const IntakeRequest& request, LogMessage& record, std::string& error) {
  if (request.method != "POST") {
    error = fmt::format("HTTP Method \"{}\" is not allowed, only POST", request.method);
    return false;
  }
  // The body's fields first, then the query string's, so that the body's
  // values come first.
  BodyKind kind = request.bodyKind ? *request.bodyKind : ClassifyContentType(request.contentType);
  IntakeFields fields;
  // Short-circuits in order. A bad Content-Type fails at once. A non-form body is never scanned. A
  // form body that failed to read fails. The query string is then scanned for every kind.
  bool parsed = kind != BodyKind::kBadContentType &&
                (kind != BodyKind::kForm || (!request.bodyFailed && ScanFormFields(request.body, fields))) &&
                ScanFormFields(request.rawQuery, fields);
  if (!parsed) {
    error = kUnableToParse;
    return false;
  }
  // An absent field decodes to empty and is reported as empty; message is checked before
  // streamUuid.
  DecodeTrimmed(fields.message.value_or(std::string_view()), record.Message);
  if (record.Message.empty()) {
    error = kMessageEmpty;
    return false;
  }
  DecodeTrimmed(fields.streamUuid.value_or(std::string_view()), record.StreamUuid);
  if (record.StreamUuid.empty()) {
    error = kStreamUuidEmpty;
    return false;
  }
  // The length bound applies to the decoded, trimmed message.
  if (record.Message.size() > kMaxMessageBytes) {
    error = kMessageTooLong;
    return false;
  }
  return true;
}

std::string HandleIntake(const IntakeRequest& request, const RecordOrigin& origin,
                         RecordSink& sink) {
  LogMessage record{text::NowTimestamp(), origin.instanceId, origin.hostname, {}, {},
                    SourceKind::kIntake};
  std::string error;
  if (!PrepareIntake(request, record, error)) return error;
  // The record has been moved into TryAppend whether or not it succeeds; a refusal becomes
  // kQueueFull.
  if (!sink.TryAppend(std::move(record))) return std::string(kQueueFull);
  // The empty text stands for success; EncodeIntakeReply turns it into "success":true.
  return {};
}

}  // namespace qcla::intake
