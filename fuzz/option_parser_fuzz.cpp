// Any argument list for the command line: the input is cut into arguments
// at NUL bytes. Parsing never crashes; a failure is a command-line error
// with a message and a usage text; after success every option reads back a
// text, and a boolean option reads "true" or "false".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  qcla::CommandLine line("fuzz-host");
  qcla::Status err = line.Parse(args);
  if (!err.ok()) {
    if (err.code() != qcla::ErrorCode::kCommandLine) std::abort();
    if (line.ParseFailureText(err.message()).empty()) std::abort();
    return 0;
  }
  for (std::string_view name : {"configfile", "help", "hostname", "log", "no-detach", "version"}) {
    const std::string& v = line.Get(name);
    if (line.IsBool(name) && v != "true" && v != "false") std::abort();
    if (!line.Changed(name) && v != line.Default(name)) std::abort();
  }
  return 0;
}
