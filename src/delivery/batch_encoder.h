// BatchEncoder: builds the body of an ingest request, the form
//   apiKey=<key>&messages=<JSON array of the batch>
// with both the JSON escaping and the form encoding done in one pass over
// each byte, into one buffer that is kept and reused from batch to batch
// (unless a batch made it large: see kRetainedCapacity).
//
// JSON strings follow the agent's one escaping rule (text/json_string.h):
// quotation mark, backslash and control bytes are escaped, '<', '>' and
// '&' are written as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, and every byte at which no valid UTF-8 sequence
// begins as \ufffd, so the text is always valid JSON. The form encoding keeps
// A-Z a-z 0-9 - _ . ~, turns a space into '+' and every other byte into
// %XX (uppercase hex).
//
// Thread-safety: one encoder per thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/log_message.h"

namespace qcla::delivery {

class BatchEncoder {
 public:
  // A buffer above this size is released before the next batch: a normal
  // batch (500 records of log lines) needs far less, and one oversized
  // batch must not pin its memory for the life of the process.
  static constexpr size_t kRetainedCapacity = 4 << 20;

  BatchEncoder() = default;

  // The whole request body for `batch`. The view stays valid until the next
  // call on this encoder.
  std::string_view Encode(std::string_view apiKey, std::span<const LogMessage> batch);

  // Bytes held by the buffer now.
  size_t capacity() const { return capacity_; }

 private:
  void Reserve(size_t extra);  // room for `extra` more bytes after used_
  void Put(std::string_view s);

  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

// Form encoding of one name or value, appended to `out`.
void AppendFormEncoded(std::string& out, std::string_view s);

// The JSON text of `batch`, without the form encoding (the form's
// `messages` value before encoding).
std::string EncodeBatchJson(std::span<const LogMessage> batch);

// "apiKey=<encoded key>": the body of the connection check.
std::string PingBody(std::string_view apiKey);

}  // namespace qcla::delivery
