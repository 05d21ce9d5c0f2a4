// The file operations a Follower and path discovery need, behind a thin
// interface so that the follower's logic runs against an in-memory fake in
// tests.
//
// Errors read "OP PATH: message" (Error::FromErrno) with ErrorCode::kNotFound
// when the file does not exist and ErrorCode::kNoDescriptors when the
// process has no descriptor left, for the real and the fake implementation
// alike.
//
// Thread-safety: a FileSystem and the Files it opens are used from one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace qcla::sys {

// What the follower needs of a file's status.
struct FileStatus {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool regular = true;     // a regular file (not a directory, pipe, device...)
  bool directory = false;
  bool SameFile(const FileStatus& o) const { return device == o.device && inode == o.inode; }
};

// An open file, read from its current position.
class File {
 public:
  virtual ~File() = default;  // closes the file; a failing close is ignored
  // Reads up to `n` bytes into `buf` at the current position and advances
  // it. 0 means the end of the file.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Moves the position like lseek(2); returns the new position.
  [[nodiscard]] virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Status of the open file (fstat).
  [[nodiscard]] virtual Result<FileStatus> Stat() = 0;
  // The operating system's descriptor, for reads that must not move the
  // position (pread); -1 for a file that has none (a test's fake).
  virtual int descriptor() const { return -1; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens the regular file `path` for reading at position 0, without ever
  // waiting (a named pipe at the path must not stall the caller). Anything
  // but a regular file fails with "open PATH: not a regular file"; a
  // symbolic link on the path that is not trusted (trusted_links.h) fails
  // with the reason.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // Status of the file that `path` names, following links (stat).
  [[nodiscard]] virtual Result<FileStatus> Stat(const std::string& path) = 0;
  // False only when nothing exists at `path` itself (lstat fails with
  // ENOENT or ENOTDIR).
  virtual bool Exists(const std::string& path) = 0;
  // When `path` itself is a symbolic link: the reason it must not be
  // followed, if any (the directories above it are the caller's to check).
  virtual Status CheckLink(const std::string& path) {
    (void)path;
    return {};
  }
  // The names in directory `path`, without "." and "..", in no set order.
  virtual Result<std::vector<std::string>> List(const std::string& path) = 0;
};

// The error of opening something that is not a regular file.
Error NotRegularFile(const std::string& path);

// The operating system's files.
FileSystem& RealFileSystem();

}  // namespace qcla::sys
