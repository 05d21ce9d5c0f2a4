/*
 * Builds the ProcessContext of the running process by copying the arguments after the program
 * name, wrapping getenv, listing the names in environ, reading the host name, and wiring standard
 * error and setInstanceId.
 */
#include "config/os_process_context.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/instance_identity.h"

namespace qcla {

namespace {

std::string SystemHostname() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating NUL even if the name is
  // truncated; a failure yields an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    // Loops over partial writes; an EINTR retries, and any other error or a zero-byte write drops
    // the rest.
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ProcessContext OsProcessContext(int argc, char** argv) {
  ProcessContext process;
  for (int i = 1; i < argc; ++i) process.args.emplace_back(argv[i]);
  process.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The name is the text before the first '='; an entry without '=' is kept whole.
    process.envNames.emplace_back(entry.substr(0, entry.find('=')));
  }
  process.hostname = SystemHostname();
  process.writeStderr = &WriteStderr;
  process.lookupInstanceId = &setInstanceId;
  return process;
}

}  // namespace qcla
