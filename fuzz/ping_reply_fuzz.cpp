// Any bytes as the service's reply to the connection check: decoding never
// crashes, and a reply that decodes is a JSON object whose "error_message"
// (when it is a text) is the message given back.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "delivery/service_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> message = qcla::delivery::DecodePingReply(body);
  if (!message) return 0;
  boost::system::error_code ec;
  boost::json::stream_parser parser;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) std::abort();
  boost::json::value v = parser.release();
  if (!v.is_object()) std::abort();
  const boost::json::value* m = v.as_object().if_contains("error_message");
  std::string want = m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
  if (*message != want) std::abort();
  return 0;
}
