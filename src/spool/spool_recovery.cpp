// The start of a Spool: the checkpoint and progress read back, the segment
// files listed and checked against what the checkpoint says was written,
// and the positions appended after the checkpoint picked up from the log.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "logging/logger.h"
#include "spool/entry_codec.h"
#include "spool/spool.h"
#include "sys/whole_file.h"

namespace qcla::spool {

namespace {

// Far above any real checkpoint (a few hundred bytes per followed file).
constexpr size_t kMaxCheckpointBytes = 64u << 20;
// Segment numbers stay far from the wrap: a start numbers new segments
// after the highest one found, and a stray name near 2^64 must not take
// that back to 0 (the spool would be read again from its start for ever).
constexpr uint64_t kSegmentLimit = uint64_t{1} << 62;

std::optional<uint64_t> SegmentNumber(std::string_view name) {
  constexpr size_t kDigits = Spool::kSegmentDigits;
  if (name.size() != kDigits + Spool::kSegmentSuffix.size()) return std::nullopt;
  uint64_t seq = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + kDigits, seq);
  if (ec != std::errc() || p != name.data() + kDigits || seq >= kSegmentLimit) return std::nullopt;
  return seq;
}

// Whether `s` (an errno's text) says the disk is full.
bool NoSpace(const Status& s) {
  return !s.ok() && (s.message().ends_with(std::strerror(ENOSPC)) ||
                     s.message().ends_with(std::strerror(EDQUOT)));
}

// The messages in the first `bytes` of segment `path`, damage skipped.
uint64_t CountMessages(const std::string& path, uint64_t bytes) {
  auto reader = RecordLogReader::Open(path, 0, false);
  if (!reader) return 0;
  uint64_t n = 0;
  std::string payload;
  for (;;) {
    auto next = reader->Read(bytes, /*sealed=*/true, payload);
    if (!next || *next == RecordLogReader::Next::kEnd) return n;
    auto e = DecodeEntry(payload);
    if (e && std::holds_alternative<LogMessage>(*e)) ++n;
  }
}

}  // namespace

Result<uint64_t> Spool::ListSegments(std::map<uint64_t, std::string>& unusable) {
  uint64_t last = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(kSegmentSuffix)) continue;
    auto seq = SegmentNumber(name);
    if (!seq) {
      LOG_ERROR("spool: {} is not a segment ({} digits, a number below {}); it is ignored",
                entry.path().string(), kSegmentDigits, kSegmentLimit);
      continue;
    }
    last = std::max(last, *seq);
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno("stat", entry.path().string()));
    }
    if (!S_ISREG(st.st_mode)) {
      unusable[*seq] = "not a regular file";
      continue;
    }
    segments_[*seq] = Segment{nullptr, static_cast<uint64_t>(st.st_size), 0, {}};
    spoolBytes_ += static_cast<uint64_t>(st.st_size);
  }
  if (ec) return Fail(Error::FromErrno("list", dir_.path(), ec.value()));
  return last;
}

void Spool::CheckExtents(const Checkpoint& cp, const std::map<uint64_t, std::string>& unusable) {
  // Record numbers run over the spool's life: the last extent ends at the
  // checkpoint's appended total, each one starts where the one before ends.
  uint64_t end = cp.appendedRecords;
  uint64_t lost = 0;
  for (auto e = cp.segments.rbegin(); e != cp.segments.rend(); ++e) {
    const uint64_t last = end;
    const uint64_t first = end >= e->records ? end - e->records : 0;
    end = first;
    if (Cursor{e->segment, e->bytes} <= delivered_) continue;  // delivered: may be gone
    auto it = segments_.find(e->segment);
    const std::string path = SegmentPath(e->segment);
    uint64_t kept = 0;
    if (it != segments_.end()) {
      if (it->second.bytes >= e->bytes) continue;
      kept = CountMessages(path, it->second.bytes);
      it->second.records = kept;
    }
    const uint64_t from = std::max(first + kept, deliveredRecords_);
    const uint64_t n = last > from ? last - from : 0;
    lost += n;
    if (it != segments_.end()) {
      LOG_ERROR("spool: segment {} holds {} of the {} bytes written to it: {} records not yet "
                "delivered are lost",
                path, it->second.bytes, e->bytes, n);
    } else if (auto u = unusable.find(e->segment); u != unusable.end()) {
      LOG_ERROR("spool: segment {} cannot be read ({}): {} records not yet delivered are lost",
                path, u->second, n);
    } else {
      LOG_ERROR("spool: segment {} is missing: {} records not yet delivered are lost", path, n);
    }
  }
  // Written after the checkpoint: how much was in it is not known.
  const uint64_t known = cp.segments.empty() ? 0 : cp.segments.back().segment;
  for (const auto& [seq, why] : unusable) {
    if (seq > known && Cursor{seq, 0} >= delivered_) {
      LOG_ERROR("spool: segment {} cannot be read ({}); its records are lost", SegmentPath(seq),
                why);
    }
  }
  // Lost records are done with: they no longer count as waiting.
  deliveredRecords_ = std::min(appended_, deliveredRecords_ + lost);
}

Result<Checkpoint> Spool::ReadCheckpoint() {
  std::string cpPath = dir_.File(Checkpoint::kFileName);
  auto file = sys::ReadWholeFile(cpPath, kMaxCheckpointBytes, O_NOFOLLOW);
  if (!file) {
    if (file.error().IsNotFound()) return Checkpoint{};
    return Fail(file.error());
  }
  auto decoded = file->truncated ? Fail("at offset 0: larger than any checkpoint")
                                 : DecodeCheckpoint(file->content);
  if (decoded && std::max(decoded->delivered.segment, decoded->scanned.segment) >= kSegmentLimit) {
    decoded = Fail("a segment number out of range");
  }
  if (!decoded) {
    LOG_ERROR("spool: checkpoint {} does not parse ({}); delivering the whole spool again",
              cpPath, decoded.error().message());
    return Checkpoint{};
  }
  saved_ = *decoded;
  return std::move(*decoded);
}

Result<std::optional<Progress>> Spool::ReadProgress() {
  std::string progressPath = dir_.File(Progress::kFileName);
  std::optional<Progress> progress;
  if (auto bytes = sys::ReadWholeFile(progressPath, Progress::kBytes, O_NOFOLLOW); bytes) {
    auto decoded = bytes->truncated ? Fail("at offset 0: not a progress record")
                                    : DecodeProgress(bytes->content);
    if (decoded) {
      progress = *decoded;
    } else if (!bytes->content.empty()) {
      LOG_ERROR("spool: progress file {} does not parse ({}); resuming from the checkpoint",
                progressPath, decoded.error().message());
    }
  } else if (!bytes.error().IsNotFound()) {
    return Fail(bytes.error());
  }
  progress_ = sys::Fd(::open(progressPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!progress_) return Fail(Error::FromErrno("open", progressPath));
  return progress;
}

void Spool::ScanAfterCheckpoint(const Checkpoint& cp) {
  positions_ = cp.positions;
  appended_ = cp.appendedRecords;
  std::string payload;
  for (auto& [seq, seg] : segments_) {
    if (seq < cp.scanned.segment) continue;
    auto reader = RecordLogReader::Open(SegmentPath(seq),
                                        seq == cp.scanned.segment ? cp.scanned.offset : 0, false);
    if (!reader) continue;
    for (;;) {
      auto next = reader->Read(seg.bytes, /*sealed=*/true, payload);
      if (!next || *next == RecordLogReader::Next::kEnd) break;
      auto e = DecodeEntry(payload);
      if (!e) continue;
      if (std::holds_alternative<LogMessage>(*e)) {
        ++appended_;
        ++seg.records;
      } else if (auto* f = std::get_if<FilePosition>(&*e)) {
        positions_.Apply(std::move(*f));
      } else {
        positions_.Apply(std::get<SlowQueryBound>(std::move(*e)));
      }
    }
  }
}

void Spool::TakeDelivered(const Checkpoint& cp, const std::optional<Progress>& progress) {
  delivered_ = cp.delivered;
  deliveredRecords_ = cp.deliveredRecords;
  // Progress saved after the checkpoint counts only where it points at
  // bytes that are still there: after a power cut it may be ahead of
  // segment bytes the disk never got.
  if (progress && progress->delivered > delivered_) {
    auto it = segments_.find(progress->delivered.segment);
    if (progress->delivered.offset == 0 ||
        (it != segments_.end() && progress->delivered.offset <= it->second.bytes)) {
      delivered_ = progress->delivered;
      deliveredRecords_ = std::min(progress->deliveredRecords, appended_);
    }
  }
}

Status Spool::StartWriting(uint64_t last) {
  readCursor_ = delivered_;
  // New appends go to a segment of their own, created on the first append:
  // the last one may end in a torn write.
  writing_ = last + 1;
  rotateNext_ = true;
  // Saving the checkpoint now also shows that the directory can be written.
  changed_ = true;
  Status s = Sync();
  if (NoSpace(s)) {
    // A full disk is no reason to give the spool up: appends wait for
    // room, which delivery makes, and the checkpoint is saved then.
    std::lock_guard lock(mu_);
    diskFull_ = true;
    if (diskFullNotice_.Full(now_())) {
      LOG_WARNING("spool: the disk holding {} is full; records wait until delivery frees room",
                  dir_.path());
    }
    return {};
  }
  return s;
}

Status Spool::Recover() {
  auto cp = ReadCheckpoint();
  if (!cp) return cp.error();
  auto progress = ReadProgress();
  if (!progress) return progress.error();

  std::map<uint64_t, std::string> unusable;
  auto highest = ListSegments(unusable);
  if (!highest) return highest.error();
  for (const SegmentExtent& e : cp->segments) {
    auto it = segments_.find(e.segment);
    if (it != segments_.end() && it->second.bytes >= e.bytes) it->second.records = e.records;
  }
  ScanAfterCheckpoint(*cp);
  TakeDelivered(*cp, *progress);
  CheckExtents(*cp, unusable);
  return StartWriting(std::max({cp->delivered.segment, cp->scanned.segment, *highest}));
}

}  // namespace qcla::spool
