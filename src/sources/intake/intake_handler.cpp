#include "sources/intake/intake_handler.h"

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

Result<std::string> MediaTypeOf(std::optional<std::string_view> contentType) {
  return ParseMediaType(contentType && !contentType->empty() ? *contentType : kDefaultContentType);
}

// The fields of the body (when it is a form) followed by those of the query
// string, so that the body's values come first.
Result<FormValues> ParseRequestForm(const IntakeRequest& request) {
  auto media = MediaTypeOf(request.contentType);
  if (!media) return Fail(media.error());
  FormValues values;
  if (*media == kFormMediaType) {
    if (request.bodyFailed) return Fail("form body too large or unreadable");
    auto body = ParseForm(request.body);
    if (!body) return Fail(body.error());
    values = std::move(*body);
  }
  auto query = ParseForm(request.rawQuery);
  if (!query) return Fail(query.error());
  values.Append(std::move(*query));
  return values;
}

static_assert(kMaxMessageBytes == 1048576, "kMessageTooLong names the bound");

}  // namespace

bool ReadsFormBody(std::string_view method, std::optional<std::string_view> contentType) {
  if (method != "POST") return false;
  auto media = MediaTypeOf(contentType);
  return media && *media == kFormMediaType;
}

std::string HandleIntake(const IntakeRequest& request, const RecordOrigin& origin,
                         RecordSink& sink) {
  if (request.method != "POST") {
    return fmt::format("HTTP Method \"{}\" is not allowed, only POST", request.method);
  }
  auto form = ParseRequestForm(request);
  if (!form) return std::string(kUnableToParse);

  std::string_view message = text::TrimSpace(form->First("message"));
  std::string_view streamUuid = text::TrimSpace(form->First("streamUuid"));
  if (message.empty()) return std::string(kMessageEmpty);
  if (streamUuid.empty()) return std::string(kStreamUuidEmpty);
  if (message.size() > kMaxMessageBytes) return std::string(kMessageTooLong);

  LogMessage record{text::NowTimestamp(), origin.instanceId, origin.hostname,
                    std::string(message), std::string(streamUuid)};
  if (!sink.tryAppend(std::move(record))) return std::string(kQueueFull);
  return {};
}

}  // namespace qcla::intake
