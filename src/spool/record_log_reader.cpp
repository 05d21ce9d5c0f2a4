/*
 * Reads a segment's records through pread windows, checking each fragment header and checksum and
 * putting cut records back together. Read loops over fragments from pos_ and returns at each kFull
 * or kLast. offset_ follows record boundaries, so it stays at a cut record's start until the
 * record completes. Report counts and logs damage once per stretch and drops any partial record. A
 * stretch ends when a sound kFull or kFirst is accepted. SkipBlock moves to the next block
 * boundary; Shrunk gives up on the rest up to the limit.
 */
#include "spool/record_log_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include "logging/logger.h"
#include "spool/record_format.h"
#include "spool/record_framer.h"

namespace qcla::spool {

namespace {

// Reads several blocks per call: a catching-up reader goes through the
// spool at the speed of the page cache, not of the system call.
constexpr size_t kWindowBytes = 8 * kBlockSize;

// Always lands strictly after `at`: 40000 gives 65536, and so does exactly 32768.
uint64_t NextBlock(uint64_t at) { return (at / kBlockSize + 1) * kBlockSize; }

uint32_t Le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

Result<RecordLogReader> RecordLogReader::Open(std::string path, uint64_t offset,
                                              bool reportDamage) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open", path));
  return RecordLogReader(std::move(path), std::move(fd), offset, reportDamage);
}

RecordLogReader::RecordLogReader(std::string path, sys::Fd fd, uint64_t offset, bool reportDamage)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      reportDamage_(reportDamage),
      pos_(offset),
      offset_(offset) {}

Result<uint64_t> RecordLogReader::Size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Fail(Error::FromErrno("stat", path_));
  return static_cast<uint64_t>(st.st_size);
}

Result<bool> RecordLogReader::Load(uint64_t pos, size_t n, uint64_t limit) {
  if (pos >= windowStart_ && pos + n <= windowStart_ + window_.size()) return true;
  // The window starts at pos's block boundary and spans up to 8 blocks, capped at `limit`. Since a
  // fragment never crosses a block, a requested range that the file holds always fits in the
  // window.
  uint64_t start = pos - pos % kBlockSize;
  size_t want = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, limit - start));
  window_.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t r =
        ::pread(fd_.get(), window_.data() + got, want - got, static_cast<off_t>(start + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      window_.clear();
      return Fail(Error::FromErrno("read", path_));
    }
    // The file ended before `limit`, so it was cut since `limit` was taken.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  window_.resize(got);
  windowStart_ = start;
  return pos + n <= start + got;
}

void RecordLogReader::Report(uint64_t at, const char* reason, uint64_t resumeAt) {
  // Only the first report of a stretch counts and logs; later ones in the same stretch just reset
  // the assembly.
  if (!inDamage_) {
    ++damaged_;
    if (reportDamage_) {
      LOG_ERROR("spool: damaged record in {} at offset {} ({}); skipping to offset {}", path_, at,
                reason, resumeAt);
    }
  }
  inDamage_ = true;
  assembling_ = false;
  partial_.clear();
}

void RecordLogReader::Shrunk(uint64_t limit) {
  Report(assembling_ ? partialStart_ : pos_, "the file is shorter than it was", limit);
  // std::max keeps pos_ from moving backwards when it is already past `limit`.
  pos_ = offset_ = std::max(pos_, limit);
}

void RecordLogReader::SkipBlock(uint64_t at, const char* reason) {
  uint64_t next = NextBlock(at);
  Report(at, reason, next);
  pos_ = next;
}

Result<RecordLogReader::Next> RecordLogReader::Read(uint64_t limit, bool sealed,
                                                    std::string& payload) {
  for (;;) {
    // offset_ advances only between records, so offset() never points inside a cut record.
    if (!assembling_) offset_ = pos_;
    size_t room = kBlockSize - static_cast<size_t>(pos_ % kBlockSize);
    // The tail is skipped only when it lies within `limit`; otherwise the end checks below handle
    // it.
    if (room < kHeaderSize && pos_ + room <= limit) {
      pos_ += room;  // the zero-filled tail of a block
      continue;
    }
    if (pos_ >= limit || pos_ + kHeaderSize > limit) {
      // Sealed, a leftover shorter than a header or an unfinished cut record can never complete,
      // so it is damage. Unsealed, the reader simply waits at pos_.
      if (sealed && (assembling_ || pos_ < limit)) {
        uint64_t at = assembling_ ? partialStart_ : pos_;
        Report(at, "the segment ends inside a record", limit);
        pos_ = std::max(pos_, limit);
        offset_ = pos_;
      }
      return Next::kEnd;
    }
    auto loaded = Load(pos_, kHeaderSize, limit);
    if (!loaded) return Fail(loaded.error());
    if (!*loaded) {
      Shrunk(limit);
      return Next::kEnd;
    }
    const char* h = window_.data() + (pos_ - windowStart_);
    uint32_t crc = Le32(h);
    size_t length =
        static_cast<uint8_t>(h[4]) | (static_cast<size_t>(static_cast<uint8_t>(h[5])) << 8);
    uint8_t type = static_cast<uint8_t>(h[6]);
    if (type < static_cast<uint8_t>(FragmentType::kFull) ||
        type > static_cast<uint8_t>(FragmentType::kLast)) {
      SkipBlock(pos_, "unknown fragment type");
      continue;
    }
    // A length that crosses the block boundary cannot be trusted, and neither can anything after
    // it in this block.
    if (kHeaderSize + length > room) {
      SkipBlock(pos_, "fragment length runs past its block");
      continue;
    }
    if (pos_ + kHeaderSize + length > limit) {
      // The writer has not published the rest yet. kEnd is returned without reporting, and the
      // same header is read again next time.
      if (!sealed) return Next::kEnd;
      SkipBlock(pos_, "the segment ends inside a record");
      continue;
    }
    loaded = Load(pos_, kHeaderSize + length, limit);
    if (!loaded) return Fail(loaded.error());
    if (!*loaded) {
      Shrunk(limit);
      return Next::kEnd;
    }
    std::string_view data(window_.data() + (pos_ - windowStart_) + kHeaderSize, length);
    if (FragmentCrc(type, data) != crc) {
      SkipBlock(pos_, "checksum mismatch");
      continue;
    }
    uint64_t start = pos_;
    pos_ += kHeaderSize + length;
    switch (static_cast<FragmentType>(type)) {
      case FragmentType::kFull:
        // A new record starting while one is still being assembled means the earlier cut record
        // lost its end.
        if (assembling_) Report(partialStart_, "a cut record has no end", start);
        inDamage_ = false;
        payload.assign(data);
        offset_ = pos_;
        return Next::kRecord;
      case FragmentType::kFirst:
        if (assembling_) Report(partialStart_, "a cut record has no end", start);
        inDamage_ = false;
        assembling_ = true;
        partialStart_ = start;
        partial_.assign(data);
        break;
      case FragmentType::kMiddle:
      case FragmentType::kLast:
        if (!assembling_) {
          // pos_ has already moved past this fragment, so reading resumes right after it rather
          // than at the next block.
          Report(start, "a piece of a record without its start", pos_);
          break;
        }
        partial_.append(data);
        // Report clears the assembly, which bounds memory on a runaway chain. The following
        // kMiddle and kLast pieces then count as orphans within the same, already reported
        // stretch.
        if (partial_.size() > kMaxRecordBytes) {
          Report(partialStart_, "a record longer than any the agent writes", pos_);
          break;
        }
        if (static_cast<FragmentType>(type) == FragmentType::kLast) {
          assembling_ = false;
          // Swapping hands over the assembled bytes without copying them.
          payload.swap(partial_);
          partial_.clear();
          offset_ = pos_;
          return Next::kRecord;
        }
        break;
    }
  }
}

}  // namespace qcla::spool
