// Any bytes as an intake form body and as a Content-Type value. A form that
// decodes survives a round trip: every pair, form-encoded again and joined
// with '&', decodes to the same pairs (empty pairs are skipped by the
// decoder, so pairs with an empty name and value are left out).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/batch_encoder.h"
#include "sources/intake/intake_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qcla::intake::ParseMediaType(text);
  (void)qcla::intake::UnescapeFormComponent(text);

  auto form = qcla::intake::ParseForm(text);
  if (!form) return 0;
  std::string again;
  size_t kept = 0;
  for (const auto& [name, value] : form->pairs()) {
    if (name.empty() && value.empty()) continue;
    if (!again.empty()) again += '&';
    qcla::delivery::AppendFormEncoded(again, name);
    again += '=';
    qcla::delivery::AppendFormEncoded(again, value);
    ++kept;
  }
  auto back = qcla::intake::ParseForm(again);
  if (!back) std::abort();
  if (back->pairs().size() != kept) std::abort();
  size_t i = 0;
  for (const auto& pair : form->pairs()) {
    if (pair.first.empty() && pair.second.empty()) continue;
    if (back->pairs()[i++] != pair) std::abort();
  }
  return 0;
}
