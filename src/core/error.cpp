#include "core/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qcla {

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  ErrorCode code = errnum == ENOENT                      ? ErrorCode::kNotFound
                   : errnum == EMFILE || errnum == ENFILE ? ErrorCode::kNoDescriptors
                                                          : ErrorCode::kFailure;
  return Error(code, fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

Error Error::FromErrno(std::string_view op, std::string_view path) {
  return FromErrno(op, path, errno);
}

Error Error::FromErrno(std::string_view op) {
  int errnum = errno;
  return Error(CodeOf(errnum), fmt::format("{}: {}", op, std::strerror(errnum)));
}

}  // namespace qcla
