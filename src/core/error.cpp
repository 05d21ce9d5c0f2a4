#include "core/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qcla {

namespace {

// The errno values callers branch on: a missing file, and running out of
// descriptors (temporary: worth trying again later).
ErrorCode CodeOf(int errnum) {
  if (errnum == ENOENT) return ErrorCode::kNotFound;
  if (errnum == EMFILE || errnum == ENFILE) return ErrorCode::kNoDescriptors;
  return ErrorCode::kFailure;
}

}  // namespace

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  return Error(CodeOf(errnum), fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

Error Error::FromErrno(std::string_view op, std::string_view path) {
  return FromErrno(op, path, errno);
}

Error Error::FromErrno(std::string_view op) {
  int errnum = errno;
  return Error(CodeOf(errnum), fmt::format("{}: {}", op, std::strerror(errnum)));
}

}  // namespace qcla
