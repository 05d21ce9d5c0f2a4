// The request handler of the intake endpoint: decides, for one fully read
// request, whether its message is queued and which error text the reply
// carries. It never blocks: a full queue refuses the request.
//
// Thread-safety: HandleIntake may run on any thread; the sink does its own
// locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/outbound_queue.h"

namespace qcla::intake {

// The error texts of refused requests.
inline constexpr std::string_view kUnableToParse = "Unable to parse post data";
inline constexpr std::string_view kMessageEmpty = "The field message cannot be empty";
inline constexpr std::string_view kStreamUuidEmpty = "The field streamUuid cannot be empty";
inline constexpr std::string_view kQueueFull = "The message queue is full, try again later";
// A message longer than the record bound is refused whole, never cut: the
// client still holds it and can split it.
inline constexpr std::string_view kMessageTooLong =
    "The field message is longer than 1048576 bytes";
// The bytes buffered for all connections together reached their budget.
inline constexpr std::string_view kBusy = "The endpoint is busy, try again later";

// What a request's Content-Type header says about its body.
enum class BodyKind { kForm, kOther, kBadContentType };

// The media type of `contentType` (a missing or empty header counts as
// application/octet-stream), as the handler needs it.
BodyKind ClassifyContentType(std::optional<std::string_view> contentType);

// One request as the handler sees it.
struct IntakeRequest {
  std::string_view method;                     // as sent, case kept
  std::string_view rawQuery;                   // the target's query, still encoded
  std::optional<std::string_view> contentType; // absent when the header is missing
  std::string_view body;                       // the body, when it was read for fields
  bool bodyFailed = false;  // the form body was too large or could not be read
  // ClassifyContentType(contentType), when the caller has it already.
  std::optional<BodyKind> bodyKind;
};

// Whether the body of a request with this method and Content-Type is read
// for fields: a POST whose media type is application/x-www-form-urlencoded.
bool ReadsFormBody(std::string_view method, std::optional<std::string_view> contentType);

// Runs the handler's steps up to the queue (method, form, fields): fills
// `record`'s Message and StreamUuid and returns true when the request
// carries a message to queue; else sets `error` and returns false.
bool PrepareIntake(const IntakeRequest& request, LogMessage& record, std::string& error);

// Runs the handler's steps in order (method, form, fields, queue) and
// returns the error text, empty when the message was queued.
std::string HandleIntake(const IntakeRequest& request, const RecordOrigin& origin,
                         RecordSink& sink);

}  // namespace qcla::intake
