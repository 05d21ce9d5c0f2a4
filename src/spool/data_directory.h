// The spool's directory: created if missing, held by one agent at a time,
// and the atomic replacement of its small files.
//
// Two agents writing one spool would interleave their segments and delete
// each other's records, so Open takes an exclusive flock on the directory
// itself, held until the DataDirectory is destroyed (the kernel drops it
// when the process dies, kill -9 included). Removing a file inside cannot
// undo it; the file "lock" only tells people the holder's process id.
//
// Another user's directory is refused: one that exists must be owned by
// the agent's user and not writable by group or others, and a symbolic
// link to it must be owned by that user (or root). Such a refusal has the
// code kUntrusted: it holds until someone changes the directory, whereas a
// directory that cannot be created, or is locked by another agent, may be
// usable later.
//
// Thread-safety: const operations may run from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "sys/fd.h"

namespace qcla::spool {

class DataDirectory {
 public:
  static constexpr const char* kLockName = "lock";

  // Creates `path` (mode 0750, missing parents too) unless it exists, checks
  // its owner and mode, and takes its lock. Errors name the path and the
  // reason; a directory held by another agent fails with a text naming the
  // holder's process id.
  static Result<DataDirectory> Open(std::string path);

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const;

  // Makes the directory's entries durable (new, renamed, removed files).
  Status Sync() const;

  // Replaces `name` with `content` so that a crash at any moment leaves
  // either the old file or the new one, whole: a temporary file, written
  // and fdatasync-ed, renamed over `name`, then the directory synced.
  // Not `durable`: the same without either sync, which a kill -9 cannot
  // tear (the kernel has the file) but a power cut may undo.
  Status ReplaceFile(std::string_view name, std::string_view content, bool durable = true) const;

 private:
  DataDirectory(std::string path, sys::Fd dir, sys::Fd lock)
      : path_(std::move(path)), dir_(std::move(dir)), lock_(std::move(lock)) {}

  std::string path_;
  sys::Fd dir_;
  sys::Fd lock_;
};

}  // namespace qcla::spool
