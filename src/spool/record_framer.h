// Framing: turns record payloads into the bytes of a segment (see
// record_format.h), for a given position in the segment.
//
// Framing depends on where the bytes land (the block offset), which only the
// writer knows under its lock; so the expensive part - the checksum of each
// whole record - is computed beforehand by PayloadBuffer, outside any lock,
// and framing under the lock is a copy with headers, checksumming again only
// the records that must be cut at a block boundary.
//
// Thread-safety: a PayloadBuffer is a plain value owned by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qcla::spool {

// Record payloads laid end to end, each with its checksum as a kFull
// fragment.
class PayloadBuffer {
 public:
  // Adds one record; `payload` must not be empty.
  void Add(std::string_view payload);
  // Starts a record built in place: append its bytes to the returned string,
  // then call EndRecord. REQUIRES: no record is open.
  std::string& BeginRecord();
  // Closes the record opened by BeginRecord. REQUIRES: it has bytes.
  void EndRecord();

  size_t records() const { return ends_.size(); }
  size_t payloadBytes() const { return bytes_.size(); }
  bool empty() const { return ends_.empty(); }
  void Clear();

  // Record i's payload and its kFull checksum.
  std::string_view payload(size_t i) const;
  uint32_t fullCrc(size_t i) const { return crcs_[i]; }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;  // end offset of each record in bytes_
  std::vector<uint32_t> crcs_;
  size_t openStart_ = 0;
};

// Appends the framed fragments of every record in `records` to `out`, as
// they must be written at byte `offset` of a segment. Returns the offset in
// the segment after the last fragment. With `ends`, the offset after each
// record is appended to it: a cursor delivery may commit inside the batch.
uint64_t FrameRecords(const PayloadBuffer& records, uint64_t offset, std::string& out,
                      std::vector<uint64_t>* ends = nullptr);

// The checksum stored in a fragment header of `type` with `data`.
uint32_t FragmentCrc(uint8_t type, std::string_view data);

}  // namespace qcla::spool
