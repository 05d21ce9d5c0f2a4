// Reading a whole file into memory, bounded: the size a file claims is never
// trusted for an allocation, so a sparse or growing file cannot make the
// reader allocate more than `maxBytes` + 1.
//
// Thread-safety: a free function; safe from any thread.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>

#include "core/error.h"

namespace qcla::sys {

struct WholeFile {
  std::string content;     // at most maxBytes bytes
  bool truncated = false;  // the file held more than maxBytes bytes
};

// Reads `path` from its start up to its end, keeping at most `maxBytes`
// bytes. `openFlags` are added to O_RDONLY|O_CLOEXEC (e.g. O_NOFOLLOW).
// Errors read "open PATH: reason" / "read PATH: reason".
[[nodiscard]] Result<WholeFile> ReadWholeFile(const std::string& path, size_t maxBytes,
                                              int openFlags = 0);

// The same for a descriptor the caller opened (and checked, e.g. with
// fstat), read from its current offset; `path` only names it in errors.
[[nodiscard]] Result<WholeFile> ReadWholeFile(int fd, const std::string& path, size_t maxBytes);

}  // namespace qcla::sys
