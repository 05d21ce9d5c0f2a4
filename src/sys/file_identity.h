// Telling which file a followed path names: its device, inode and a
// checksum of its first bytes (see FileIdentity).
//
// Thread-safety: free functions; safe from any thread.
#pragma once

#include <string>

#include "core/error.h"
#include "core/source_position.h"

namespace qcla::sys {

// The identity of the open file `fd` (named `path` in errors): fstat, and
// the crc32c of its first min(size, FileIdentity::kHeadBytes) bytes.
Result<FileIdentity> IdentifyFile(int fd, const std::string& path);

// Whether the open file `fd` is the file `saved` describes: same device and
// inode, and its first saved.headLength bytes have the saved checksum (a
// file that grew since still matches; one shorter than that does not).
Result<bool> IsSameFile(int fd, const std::string& path, const FileIdentity& saved);

}  // namespace qcla::sys
