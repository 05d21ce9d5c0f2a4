// RecordLogReader: reads the records of one segment file in order, from a
// given offset, checking every fragment (see record_format.h).
//
// Damage never stops it: a checksum that fails, a fragment type or length
// that cannot be, a segment that ends inside a record, or the pieces of a
// cut record that do not fit together are reported as one ERROR line
// naming the file and the offset (one line per damaged stretch, not per
// fragment), and reading resumes at the next block boundary, or right after
// the damage where the block itself is sound.
//
// Thread-safety: none; one reader per thread. Reading a segment while the
// writer appends to it is safe up to the end the writer has published
// (whole batches only).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "sys/fd.h"

namespace qcla::spool {

class RecordLogReader {
 public:
  enum class Next { kRecord, kEnd };

  // Opens `path` to read from `offset` (a record boundary). With
  // `reportDamage` false the reader skips damage silently (a scan that only
  // counts).
  static Result<RecordLogReader> Open(std::string path, uint64_t offset, bool reportDamage);

  // Reads the next whole record that ends at or before `limit` (bytes of the
  // file that may be read) into `payload`. kEnd when none is left before
  // `limit`. With `sealed`, `limit` is the file's final size: a record cut
  // short by it is damage; otherwise the reader waits there for more.
  Result<Next> Read(uint64_t limit, bool sealed, std::string& payload);

  // Where the next record starts: after the last record returned, or past
  // skipped damage (which may lie beyond the `limit` of the last Read).
  uint64_t offset() const { return offset_; }
  // Damaged stretches met so far.
  uint64_t damaged() const { return damaged_; }
  const std::string& path() const { return path_; }
  // The file's size now.
  Result<uint64_t> Size() const;

 private:
  RecordLogReader(std::string path, sys::Fd fd, uint64_t offset, bool reportDamage);
  // Makes [pos, pos + n) of the file available in window_; n within a
  // block. False when the file ends before (it was cut since `limit` was
  // taken from it).
  Result<bool> Load(uint64_t pos, size_t n, uint64_t limit);
  // Reports a file cut short and gives up on the rest up to `limit`.
  void Shrunk(uint64_t limit);
  // Reports damage at `at` (unless this stretch was reported already).
  void Report(uint64_t at, const char* reason, uint64_t resumeAt);
  // Reports and resumes at the block boundary after `at`.
  void SkipBlock(uint64_t at, const char* reason);

  std::string path_;
  sys::Fd fd_;
  bool reportDamage_;
  uint64_t pos_;     // next header to parse
  uint64_t offset_;  // next record boundary
  std::string window_;
  uint64_t windowStart_ = 0;
  std::string partial_;  // the pieces of a cut record so far
  uint64_t partialStart_ = 0;
  bool assembling_ = false;
  bool inDamage_ = false;  // the current damaged stretch was reported
  uint64_t damaged_ = 0;
};

}  // namespace qcla::spool
