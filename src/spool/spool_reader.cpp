// The delivery side of the Spool: reading records back in acceptance order
// and committing what was delivered.
#include <fmt/format.h>

#include <algorithm>

#include "logging/logger.h"
#include "spool/entry_codec.h"
#include "spool/spool.h"

namespace qcla::spool {

std::optional<uint64_t> Spool::SegmentFrom(uint64_t seq) const {
  std::lock_guard lock(mu_);
  auto it = segments_.lower_bound(seq);
  if (it == segments_.end()) return std::nullopt;
  return it->first;
}

std::optional<std::pair<uint64_t, bool>> Spool::ReadLimit(uint64_t seq) const {
  std::lock_guard lock(mu_);
  auto it = segments_.find(seq);
  if (it == segments_.end()) return std::nullopt;
  // The segment being written ends, for now, after the last whole batch.
  bool sealed = seq != writing_ || rotateNext_;
  return std::make_pair(it->second.bytes, sealed);
}

void Spool::SkipSegment(uint64_t seq, uint64_t offset, const Error& why) {
  uint64_t records = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = segments_.find(seq); it != segments_.end()) records = it->second.records;
    // Nothing more goes where it cannot be read back.
    if (seq == writing_) rotateNext_ = true;
  }
  ++damaged_;
  std::string lost = offset == 0 ? fmt::format("its {} records are lost", records)
                                 : fmt::format("its records from offset {} on are lost ({} in it)",
                                               offset, records);
  LOG_ERROR("spool: segment {} cannot be read ({}); {}; delivery goes on with the next segment",
            SegmentPath(seq), why.message(), lost);
  readCursor_ = Cursor{seq + 1, 0};
}

Result<SpooledBatch> Spool::Read(size_t maxRecords) {
  SpooledBatch out;
  std::string payload;
  while (out.messages.size() < maxRecords) {
    if (!reader_ || readerSegment_ != readCursor_.segment) {
      reader_.reset();
      auto seq = SegmentFrom(readCursor_.segment);
      if (!seq) break;
      if (*seq != readCursor_.segment) readCursor_ = Cursor{*seq, 0};
      auto opened = RecordLogReader::Open(SegmentPath(*seq), readCursor_.offset, true);
      if (!opened) {
        // Deleted since the look-up: it was delivered.
        if (opened.error().IsNotFound()) {
          readCursor_ = Cursor{*seq + 1, 0};
          continue;
        }
        // Out of descriptors: the segment is fine, try again later.
        if (opened.error().IsTemporary()) return Fail(opened.error());
        SkipSegment(*seq, readCursor_.offset, opened.error());
        continue;
      }
      reader_.emplace(std::move(*opened));
      readerSegment_ = *seq;
      readerDamaged_ = 0;
    }
    auto limit = ReadLimit(readerSegment_);
    uint64_t end = limit ? limit->first : reader_->offset();
    bool sealed = limit ? limit->second : true;
    auto next = reader_->Read(end, sealed, payload);
    damaged_ += reader_->damaged() - readerDamaged_;
    readerDamaged_ = reader_->damaged();
    if (!next) {
      reader_.reset();
      SkipSegment(readerSegment_, readCursor_.offset, next.error());
      continue;
    }
    if (*next == RecordLogReader::Next::kEnd) {
      if (!sealed) {
        // Caught up with the writer. The file is let go until the next
        // read: delivery may now take from memory for a long time, and a
        // deleted segment's space comes back only once nobody holds it.
        readCursor_.offset = reader_->offset();
        reader_.reset();
        break;
      }
      readCursor_ = Cursor{readerSegment_ + 1, 0};
      reader_.reset();
      continue;
    }
    uint64_t start = readCursor_.offset;
    readCursor_.offset = reader_->offset();
    auto entry = DecodeEntry(payload);
    if (!entry) {
      ++damaged_;
      LOG_ERROR("spool: damaged record in {} at offset {} ({}); skipped", reader_->path(), start,
                entry.error().message());
      continue;
    }
    if (auto* m = std::get_if<LogMessage>(&*entry)) {
      // Sized at the first record: a read that finds nothing allocates nothing.
      if (out.messages.empty()) out.messages.reserve(std::min<size_t>(maxRecords, 1024));
      out.messages.push_back(std::move(*m));
    }
  }
  out.end = readCursor_;
  return out;
}

void Spool::Rewind() { Seek(delivered()); }

void Spool::Seek(const Cursor& at) {
  readCursor_ = at;
  reader_.reset();
}

void Spool::Commit(const Cursor& end, uint64_t records) {
  std::lock_guard lock(mu_);
  if (end > delivered_) delivered_ = end;
  deliveredRecords_ += records;
  // Caught up with the appends: nothing waits, whatever damage took away
  // from the count on the way.
  auto it = segments_.find(writing_);
  if (end >= Cursor{writing_, it == segments_.end() ? 0 : it->second.bytes}) {
    deliveredRecords_ = appended_;
  }
  changed_ = true;
}

Cursor Spool::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

}  // namespace qcla::spool
