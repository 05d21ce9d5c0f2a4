// The reply body of the intake endpoint: a compact JSON object with
// "success" first and "error_message" second, no white space, no final
// line feed. The error text is escaped by the agent's one JSON rule
// (text/json_string.h): besides the escapes JSON requires, <, > and & are
// written as \u003c, \u003e and \u0026 so that the reply is safe to embed
// in HTML, and U+2028 and U+2029 as \u2028 and \u2029.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace qcla::intake {

// The reply for a request whose error text is `errorText`; "success" is
// true exactly when `errorText` is empty. Bytes that are not valid UTF-8
// are written as \ufffd.
std::string EncodeIntakeReply(std::string_view errorText);

}  // namespace qcla::intake
