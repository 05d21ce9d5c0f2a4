/*
 * Computes fragment checksums and frames record payloads into segment bytes. PayloadBuffer keeps
 * payloads end to end, with each record's end offset and a checksum worked out for it as a kFull
 * fragment. FrameRecords walks those records from a given segment offset. It zero-fills block
 * tails too short for a header, cuts records at block boundaries, and reuses the stored checksum
 * only when a record goes out as one kFull fragment.
 */
#include "spool/record_framer.h"

#include <algorithm>

#include "core/check.h"
#include "sys/crc32c.h"
#include "spool/record_format.h"

namespace qcla::spool {

uint32_t FragmentCrc(uint8_t type, std::string_view data) {
  char t = static_cast<char>(type);
  // The checksum covers the type byte followed by the data, so the same data under another
  // fragment type gets a different checksum.
  return sys::Crc32cExtend(sys::Crc32c(std::string_view(&t, 1)), data);
}

void PayloadBuffer::Add(std::string_view payload) {
  BeginRecord().append(payload);
  EndRecord();
}

std::string& PayloadBuffer::BeginRecord() {
  // bytes_ ends exactly at the last closed record's end only while no record is open.
  QCLA_DCHECK(bytes_.size() == (ends_.empty() ? 0 : ends_.back()));  // none open
  openStart_ = bytes_.size();
  return bytes_;
}

void PayloadBuffer::EndRecord() {
  QCLA_DCHECK(bytes_.size() > openStart_);
  std::string_view p(bytes_.data() + openStart_, bytes_.size() - openStart_);
  ends_.push_back(bytes_.size());
  // The checksum is worked out here, once per record, by the thread that builds the batch, so
  // FrameRecords under the writer's lock can reuse it.
  crcs_.push_back(FragmentCrc(static_cast<uint8_t>(FragmentType::kFull), p));
}

void PayloadBuffer::Clear() {
  bytes_.clear();
  ends_.clear();
  crcs_.clear();
}

std::string_view PayloadBuffer::payload(size_t i) const {
  size_t start = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(bytes_.data() + start, ends_[i] - start);
}

namespace {

void PutHeader(std::string& out, uint32_t crc, size_t length, FragmentType type) {
  char h[kHeaderSize];
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  h[4] = static_cast<char>(length & 0xff);
  h[5] = static_cast<char>((length >> 8) & 0xff);
  h[6] = static_cast<char>(type);
  out.append(h, kHeaderSize);
}

}  // namespace

uint64_t FrameRecords(const PayloadBuffer& records, uint64_t offset, std::string& out,
                      std::vector<uint64_t>* ends) {
  if (ends) ends->reserve(ends->size() + records.records());
  for (size_t i = 0; i < records.records(); ++i) {
    std::string_view left = records.payload(i);
    bool first = true;
    do {
      // For example, at offset 32765 the room is 3, less than a header. Three zero bytes are then
      // written and framing resumes at 32768.
      size_t inBlock = static_cast<size_t>(offset % kBlockSize);
      size_t room = kBlockSize - inBlock;
      if (room < kHeaderSize) {
        out.append(room, '\0');
        offset += room;
        room = kBlockSize;
      }
      // Each fragment takes as much of the record as the block allows. For example, a 40000-byte
      // record at offset 0 becomes a kFirst fragment of 32761 bytes, then a kLast fragment of 7239
      // bytes at 32768.
      size_t n = std::min(left.size(), room - kHeaderSize);
      bool last = n == left.size();
      FragmentType type = first && last ? FragmentType::kFull
                          : first       ? FragmentType::kFirst
                          : last        ? FragmentType::kLast
                                        : FragmentType::kMiddle;
      std::string_view data = left.substr(0, n);
      // The stored checksum holds only for the whole record as kFull; every piece of a cut record
      // is checksummed anew.
      uint32_t crc = type == FragmentType::kFull ? records.fullCrc(i)
                                                 : FragmentCrc(static_cast<uint8_t>(type), data);
      PutHeader(out, crc, n, type);
      out.append(data);
      offset += kHeaderSize + n;
      left.remove_prefix(n);
      first = false;
    } while (!left.empty());
    // The offset after the record's last fragment is the first byte where a reader could start on
    // the next record.
    if (ends) ends->push_back(offset);
  }
  return offset;
}

}  // namespace qcla::spool
