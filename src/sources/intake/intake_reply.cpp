/*
 * Builds the JSON reply body from an error text, with an empty text meaning success.
 */
#include "sources/intake/intake_reply.h"

#include "text/json_string.h"

namespace qcla::intake {

std::string EncodeIntakeReply(std::string_view errorText) {
  std::string out;
  // 36 is the failure prefix (34 bytes) plus the closing "}" pair; escapes may still grow the
  // string.
  out.reserve(36 + errorText.size());
  out += errorText.empty() ? R"({"success":true,"error_message":")"
                           : R"({"success":false,"error_message":")";
  // An empty text gives {"success":true,"error_message":""}.
  text::AppendJsonEscaped(out, errorText);
  out += "\"}";
  return out;
}

}  // namespace qcla::intake
