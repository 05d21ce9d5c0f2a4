#include "sys/whole_file.h"

#include <cerrno>

#include "sys/fd.h"

namespace qcla::sys {

Result<WholeFile> ReadWholeFile(const std::string& path, size_t maxBytes, int openFlags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags));
  if (!fd) return Fail(Error::FromErrno("open", path));
  return ReadWholeFile(fd.get(), path, maxBytes);
}

Result<WholeFile> ReadWholeFile(int fd, const std::string& path, size_t maxBytes) {
  WholeFile out;
  // Grow by reading, never by the size fstat reports: one byte past the
  // bound tells that the file is longer.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path));
    }
    if (n == 0) break;
    size_t room = maxBytes - out.content.size();
    if (static_cast<size_t>(n) > room) {
      out.content.append(buf, room);
      out.truncated = true;
      break;
    }
    out.content.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qcla::sys
