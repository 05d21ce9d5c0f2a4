// One configuration file type under the fuzzer: any bytes either fail with
// a message or give a mapping, and the loader's path through the same type
// (ParseConfig, which also lowers the top-level keys) agrees with the reader
// on success and failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/config_file.h"
#include "settings/readers/readers.h"

namespace qcla::fuzz {

template <typename Reader>
int FuzzConfigReader(Reader read, std::string_view type, const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = read(bytes);
  if (value) {
    if (!value->isMap()) std::abort();
  } else if (value.error().message().empty()) {
    std::abort();
  }
  auto parsed = settings::ParseConfig(type, bytes);
  if (parsed.has_value() != value.has_value()) std::abort();
  if (parsed && !parsed->isMap()) std::abort();
  return 0;
}

}  // namespace qcla::fuzz
