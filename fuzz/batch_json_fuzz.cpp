// Any bytes as the fields of a batch of records. The JSON text of the batch
// always parses, and decodes to the records with every byte at which no
// valid UTF-8 sequence begins replaced by U+FFFD. The form body carries the
// same JSON and the account key.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_message.h"
#include "delivery/batch_encoder.h"
#include "sources/intake/intake_form.h"
#include "text/utf8.h"

namespace {

std::string Replaced(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    qcla::text::Decoded d = qcla::text::DecodeRune(s);
    qcla::text::AppendRune(out, d.valid ? d.rune : U'\uFFFD');
    s.remove_prefix(d.size);
  }
  return out;
}

void Expect(const boost::json::object& o, const char* key, const std::string& field) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) std::abort();
  if (std::string_view(v->as_string()) != Replaced(field)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string apiKey = in.ConsumeRandomLengthString(64);
  std::vector<qcla::LogMessage> batch;
  while (in.remaining_bytes() > 0 && batch.size() < 64) {
    qcla::LogMessage m;
    m.Timestamp = in.ConsumeRandomLengthString(16);
    m.InstanceId = in.ConsumeRandomLengthString(32);
    m.Hostname = in.ConsumeRandomLengthString(32);
    m.StreamUuid = in.ConsumeRandomLengthString(40);
    m.Message = in.ConsumeRandomLengthString();
    batch.push_back(std::move(m));
  }

  std::string json = qcla::delivery::EncodeBatchJson(batch);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_array() || v.as_array().size() != batch.size()) std::abort();
  for (size_t i = 0; i < batch.size(); ++i) {
    const boost::json::value& item = v.as_array()[i];
    if (!item.is_object() || item.as_object().size() != 5) std::abort();
    const boost::json::object& o = item.as_object();
    Expect(o, "timestamp", batch[i].Timestamp);
    Expect(o, "instanceId", batch[i].InstanceId);
    Expect(o, "hostname", batch[i].Hostname);
    Expect(o, "message", batch[i].Message);
    Expect(o, "streamUuid", batch[i].StreamUuid);
  }

  qcla::delivery::BatchEncoder encoder;
  for (int round = 0; round < 2; ++round) {  // the second round reuses the buffer
    auto form = qcla::intake::ParseForm(encoder.Encode(apiKey, batch));
    if (!form || form->pairs().size() != 2) std::abort();
    if (form->First("apiKey") != apiKey || form->First("messages") != json) std::abort();
  }
  return 0;
}
