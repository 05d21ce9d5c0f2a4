// Any bytes as a request target of the intake endpoint. A clean path is
// rooted, has no empty, "." or ".." elements (a trailing slash aside), and
// cleaning it again changes nothing; the escaped form of a clean path, sent
// as a request target, decodes back to the same path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sources/intake/intake_path.h"

namespace {

void CheckClean(const std::string& clean) {
  if (clean.empty() || clean[0] != '/') std::abort();
  if (qcla::intake::CleanRequestPath(clean) != clean) std::abort();
  std::string_view rest(clean);
  rest.remove_prefix(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string clean = qcla::intake::CleanRequestPath(input);
  CheckClean(clean);
  auto target = qcla::intake::ParseRequestTarget(qcla::intake::EscapeRequestPath(clean));
  if (!target || target->hasQuery || target->path != clean) std::abort();

  auto parsed = qcla::intake::ParseRequestTarget(input);
  if (parsed) CheckClean(qcla::intake::CleanRequestPath(parsed->path));
  return 0;
}
