// Any text as a level specification: parsing never crashes, and a
// specification that parses applies to a root level that is never
// UNSPECIFIED.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logging/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view spec(reinterpret_cast<const char*>(data), size);
  qcla::logging::ResetForTest();
  bool valid = qcla::logging::ParseLevelSpec(spec).has_value();
  if (qcla::logging::ApplyLevelSpec(spec).ok() != valid) std::abort();
  if (qcla::logging::RootLevel() == qcla::logging::Level::kUnspecified) std::abort();
  return 0;
}
