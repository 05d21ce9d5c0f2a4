// Any bytes as a YAML configuration file (see config_reader_fuzz.h).
#include "config_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qcla::fuzz::FuzzConfigReader(qcla::settings::ReadYaml, "yaml", data, size);
}
