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
// encoding), and the crc32c of everything before it (4 bytes, little
// endian). It is always replaced whole (DataDirectory::ReplaceFile).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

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

struct Checkpoint {
  static constexpr const char* kFileName = "checkpoint";

  Cursor delivered;
  uint64_t deliveredRecords = 0;
  Cursor scanned;
  uint64_t appendedRecords = 0;  // records before `scanned`
  PositionTable positions;

  bool operator==(const Checkpoint&) const = default;
};

std::string EncodeCheckpoint(const Checkpoint& c);

// Parses a checkpoint file. The error says at which byte offset and why it
// does not parse.
Result<Checkpoint> DecodeCheckpoint(std::string_view bytes);

}  // namespace qcla::spool
