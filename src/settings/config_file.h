// The configuration file: its type from the path's extension, reading and
// parsing it, and lowering its top-level keys.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/value.h"
#include "text/ascii_case.h"

namespace qcla::settings {

// The text after the last "." of the path's last component ("" without
// one). "yaml"/"yml", "json", "toml", "hcl" and "properties"/"props"/"prop"
// are supported, compared with case.
std::string ConfigTypeOf(std::string_view path);

// Parses `bytes` as a file of `type`: a mapping whose top-level keys are in
// lower case (nested keys keep theirs). Errors: "Unsupported Config Type
// %q" and "While parsing config: %s".
[[nodiscard]] Result<Value> ParseConfig(std::string_view type, std::string_view bytes);

// Reads and parses the file at `path`. The type is checked before the file
// is opened; a read failure gives the system's error for the path, and a
// file of more than 64 MiB fails with "read PATH: larger than N bytes".
[[nodiscard]] Result<Value> ReadConfigFile(const std::string& path);

// ASCII lower and upper case, as keys and environment names use them.
using text::Lower;
using text::Upper;

}  // namespace qcla::settings
