// The layout of a segment file, shared by the writer and the reader.
//
// A segment is a sequence of 32 KiB blocks. A block holds fragments, each a
// 7-byte header followed by its data:
//
//   crc32c (4 bytes, little endian)   over the type byte and the data
//   length (2 bytes, little endian)   bytes of data that follow
//   type   (1 byte)                   kFull, kFirst, kMiddle, kLast
//
// A record that fits in what is left of the block is one kFull fragment;
// a larger one is cut into kFirst, any number of kMiddle and one kLast, each
// filling its block. A block tail too short for a header (under 7 bytes) is
// zero-filled and skipped. Since every fragment lies inside one block, a
// reader that meets damage (a checksum that fails, a length that runs past
// the block) can resume at the next block boundary and lose only the
// records that touch the damaged block.
//
// A record never spans two segments: a batch that does not fit in the rest
// of a segment starts the next one.
//
// Thread-safety: constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qcla::spool {

inline constexpr size_t kBlockSize = 32768;
inline constexpr size_t kHeaderSize = 7;

enum class FragmentType : uint8_t {
  kFull = 1,
  kFirst = 2,
  kMiddle = 3,
  kLast = 4,
};

// The largest record a reader assembles; a longer one is damage. A record is
// one entry (see entry_codec.h), whose message is bounded by
// kMaxMessageBytes, plus its other fields; this leaves ample room.
inline constexpr size_t kMaxRecordBytes = 8u << 20;

}  // namespace qcla::spool
