// The checkpoint: the one small file that says how far delivery got and
// where every source stood, so that a start neither re-sends the whole
// spool nor reads all of it for the positions.
//
// It holds the delivered cursor (records before it were answered 200) and
// the last position of every source as of the `scanned` cursor: a start
// reads the log only from `scanned` on, to pick up the positions appended
// after the checkpoint was written. Both record counters are totals over
// the spool's life, so that the records waiting are their difference.
//
// File layout: the 8 bytes "qclaspc1", the fields (entry_codec.h
// encoding; the segment extents last, absent from files written before
// they were kept), and the crc32c of everything before it (4 bytes, little
// endian). It is always replaced whole (DataDirectory::ReplaceFile).
// Between checkpoints, the progress file (below) carries delivery's latest
// commit.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "spool/cursor.h"
#include "spool/source_position.h"

namespace qcla::spool {

// The last position of each source.
struct PositionTable {
  std::map<std::pair<std::string, std::string>, FilePosition> files;  // by (stream, path)
  std::map<std::string, SlowQueryBound> slowQuery;                    // by host

  void Apply(const SourcePosition& p);
  bool operator==(const PositionTable&) const = default;
};

// What was written to one segment: a start compares it with the file it
// finds, so that a segment lost or cut short is reported with its records.
struct SegmentExtent {
  uint64_t segment = 0;
  uint64_t bytes = 0;
  uint64_t records = 0;  // messages in those bytes
  bool operator==(const SegmentExtent&) const = default;
};

struct Checkpoint {
  static constexpr const char* kFileName = "checkpoint";

  Cursor delivered;
  uint64_t deliveredRecords = 0;
  Cursor scanned;
  uint64_t appendedRecords = 0;  // records before `scanned`
  PositionTable positions;
  // Every segment not yet deleted, oldest first, up to `scanned`.
  std::vector<SegmentExtent> segments;

  bool operator==(const Checkpoint&) const = default;
};

std::string EncodeCheckpoint(const Checkpoint& c);

// Delivered progress between checkpoints: written in place after every
// commit (one small write, no rename), so that a kill -9 re-sends only what
// was in flight. It is not synced: after a power cut it may be old, torn
// or missing, and a start then trusts the checkpoint.
//
// File layout (kBytes, fixed, so a rewrite never changes the file's size):
// the 8 bytes "qclaprg1", the delivered cursor's segment and offset and
// the delivered record total (8 bytes each, little endian), and the crc32c
// of everything before it (4 bytes, little endian).
struct Progress {
  static constexpr const char* kFileName = "progress";
  static constexpr size_t kBytes = 36;

  Cursor delivered;
  uint64_t deliveredRecords = 0;

  bool operator==(const Progress&) const = default;
};

std::string EncodeProgress(const Progress& p);
// The error says at which byte offset and why the bytes are not a
// progress record.
Result<Progress> DecodeProgress(std::string_view bytes);

// Parses a checkpoint file. The error says at which byte offset and why it
// does not parse.
Result<Checkpoint> DecodeCheckpoint(std::string_view bytes);

}  // namespace qcla::spool
