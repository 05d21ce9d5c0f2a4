/*
 * Appends batches of messages and source positions to numbered segment files and keeps them
 * durable through a checkpoint. Append, under mu_, frames a batch, chooses the segment, writes it
 * and only then applies the batch's positions. Sync is serialized by syncMu_ and takes a Snapshot
 * under mu_. It then fdatasyncs segment files, syncs the directory and replaces the checkpoint
 * file. Last, it deletes segments that the saved checkpoint shows delivered and scanned.
 * SaveProgress overwrites the progress file in place, without a sync.
 */
#include "spool/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/check.h"
#include "logging/logger.h"
#include "spool/entry_codec.h"
#include "spool/record_format.h"

namespace qcla::spool {

namespace {

// Both errors mean there is no room; callers turn them into AppendStatus::kFull rather than an
// error.
bool DiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace

void SpoolBatch::Add(const LogMessage& m) {
  EncodeMessage(m, messages_.BeginRecord());
  messages_.EndRecord();
}

// Replaces every position added before, leaving the batch with exactly one position record.
void SpoolBatch::SetPosition(const SourcePosition& p) {
  position_.Clear();
  morePositions_.clear();
  EncodePosition(p, position_.BeginRecord());
  position_.EndRecord();
  positionValue_ = p;
}

// The first position goes into positionValue_ and later ones into morePositions_. Append applies
// them in that same order.
void SpoolBatch::AddPosition(const SourcePosition& p) {
  EncodePosition(p, position_.BeginRecord());
  position_.EndRecord();
  // One position per batch is the common case: no vector for it.
  if (positionValue_) {
    morePositions_.push_back(p);
  } else {
    positionValue_ = p;
  }
}

void SpoolBatch::Clear() {
  messages_.Clear();
  position_.Clear();
  positionValue_.reset();
  morePositions_.clear();
}

// A segment is at most a quarter of maxBytes and at least one block. For example, maxBytes 1 MiB
// with segmentBytes 64 MiB gives 256 KiB, while maxBytes 64 KiB gives 16 KiB, raised to 32768.
Spool::Spool(DataDirectory dir, const SpoolOptions& options)
    : dir_(std::move(dir)),
      maxBytes_(options.maxBytes),
      segmentBytes_(
          std::max<uint64_t>(kBlockSize, std::min(options.segmentBytes, options.maxBytes / 4))),
      segmentAge_(options.segmentAge),
      forgetAfter_(options.forgetAfter),
      now_(options.now ? options.now : Clock::now) {}

Spool::~Spool() = default;

Result<std::unique_ptr<Spool>> Spool::Open(const SpoolOptions& options) {
  QCLA_DCHECK(options.maxBytes > 0);
  auto dir = DataDirectory::Open(options.directory);
  if (!dir) return Fail(dir.error());
  std::unique_ptr<Spool> spool(new Spool(std::move(*dir), options));
  if (Status s = spool->Recover(); !s.ok()) return Fail(s);
  return spool;
}

std::string Spool::SegmentPath(uint64_t seq) const {
  // The sequence number is zero-padded to kSegmentDigits digits and followed by kSegmentSuffix.
  return dir_.File(fmt::format("{:0{}}{}", seq, kSegmentDigits, kSegmentSuffix));
}

Result<AppendStatus> Spool::StartSegment(uint64_t seq) {
  std::string path = SegmentPath(seq);
  // O_EXCL makes an existing file with this number fail instead of being written into.
  auto fd = std::make_shared<sys::Fd>(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!*fd) {
    int err = errno;
    if (DiskFull(err)) return AppendStatus::kFull;
    return Fail(Error::FromErrno("create", path, err));
  }
  // Sync fdatasyncs only the current segment's fd. The previous segment's fd is therefore queued
  // here so that its last writes still get synced.
  if (auto it = segments_.find(writing_); it != segments_.end() && it->second.fd) {
    unsynced_.push_back(std::move(it->second.fd));
  }
  segments_[seq] = Segment{std::move(fd), 0, 0, now_()};
  writing_ = seq;
  rotateNext_ = false;
  // A new directory entry is durable only after the directory itself is synced.
  dirChanged_ = true;
  return AppendStatus::kAppended;
}

Result<AppendStatus> Spool::WriteFramed(uint64_t records) {
  Segment& seg = segments_[writing_];
  const int fd = seg.fd->get();
  size_t done = 0;
  // Loops over partial writes and retries on EINTR.
  while (done < framed_.size()) {
    ssize_t n = ::write(fd, framed_.data() + done, framed_.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // Nothing of a failed batch may stay: a later append behind half a
    // batch would be read as damage. When the file cannot be cut back,
    // the segment ends here and the next append starts another.
    if (done > 0 && (::ftruncate(fd, static_cast<off_t>(seg.bytes)) != 0 ||
                     ::lseek(fd, static_cast<off_t>(seg.bytes), SEEK_SET) < 0)) {
      // When the bytes cannot be removed, they are counted so that bytes still matches the file,
      // but their records are not counted. rotateNext_ then sends the next append to a new
      // segment.
      seg.bytes += done;
      spoolBytes_ += done;
      rotateNext_ = true;
    }
    if (DiskFull(err)) return AppendStatus::kFull;
    return Fail(Error::FromErrno("write", SegmentPath(writing_), err));
  }
  seg.bytes += done;
  seg.records += records;
  spoolBytes_ += done;
  ++writes_;
  bytesWritten_ += done;
  return AppendStatus::kAppended;
}

Result<AppendResult> Spool::Append(const SpoolBatch& batch) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("spool " + dir_.path() + " is closed");
  auto it = segments_.find(writing_);
  // An empty batch writes nothing and reports the current end, which is 0 before any segment
  // exists.
  if (batch.empty()) {
    return AppendResult{AppendStatus::kAppended,
                        Cursor{writing_, it == segments_.end() ? 0 : it->second.bytes}, {}};
  }
  bool fresh = rotateNext_ || it == segments_.end();
  uint64_t at = fresh ? 0 : it->second.bytes;
  AppendResult result;
  // Per-message ends are collected only when the batch holds more than one message.
  std::vector<uint64_t>* ends = batch.messages() > 1 ? &result.messageEnds : nullptr;
  framed_.clear();
  // Messages are framed first, and positions follow from the offset where the messages end, so
  // positions come behind the records they cover.
  uint64_t end =
      FrameRecords(batch.position_, FrameRecords(batch.messages_, at, framed_, ends), framed_);
  // Framing depends on the block offset, so a batch that would overrun the segment is framed again
  // from 0 for a new one. at > 0 keeps a batch larger than a segment from retrying on an empty
  // segment. For example, a batch at 250000 that ends past a 256 KiB limit moves to a new segment.
  if (!fresh && at > 0 && end > segmentBytes_) {
    fresh = true;
    framed_.clear();
    if (ends) ends->clear();
    end = FrameRecords(batch.position_, FrameRecords(batch.messages_, 0, framed_, ends), framed_);
  }
  // The size limit applies only while records wait for delivery; with nothing waiting, the append
  // goes ahead.
  if (waiting() > 0 && spoolBytes_ + framed_.size() > maxBytes_) {
    return AppendResult{AppendStatus::kFull, {}, {}};
  }
  Result<AppendStatus> r = AppendStatus::kAppended;
  // With no segment yet, the number writing_ already holds is used; otherwise the next one is.
  if (fresh) r = StartSegment(it == segments_.end() ? writing_ : writing_ + 1);
  if (r && *r == AppendStatus::kAppended) r = WriteFramed(batch.messages());
  if (!r) return Fail(r.error());
  // On kFull no counters or positions change, so the batch can be retried whole.
  if (*r == AppendStatus::kFull) {
    diskFull_ = true;
    if (diskFullNotice_.Full(now_())) {
      LOG_WARNING("spool: the disk holding {} is full; records wait until delivery frees room",
                  dir_.path());
    }
    return AppendResult{AppendStatus::kFull, {}, {}};
  }
  if (diskFull_) {
    diskFull_ = false;
    if (diskFullNotice_.Room()) LOG_INFO("spool: the disk holding {} has room again", dir_.path());
  }
  appended_ += batch.messages();
  // Positions are applied only after their batch is written, so the table never gets ahead of the
  // records in the segments.
  if (batch.positionValue_) positions_.Apply(*batch.positionValue_);
  for (const SourcePosition& p : batch.morePositions_) positions_.Apply(p);
  changed_ = true;
  appendedSinceSync_ = true;
  // After StartSegment, writing_ names the segment the batch went to, and `end` is the offset
  // after its last record there.
  result.end = Cursor{writing_, end};
  return result;
}

uint64_t Spool::waiting() const {
  // Clamped at zero in case delivery counts more records than were appended.
  return appended_ > deliveredRecords_ ? appended_ - deliveredRecords_ : 0;
}

Checkpoint Spool::Snapshot() const {
  Checkpoint c;
  c.delivered = delivered_;
  c.deliveredRecords = deliveredRecords_;
  auto it = segments_.find(writing_);
  // A segment closed for appends is scanned whole: its positions are all
  // in the table.
  c.scanned = it == segments_.end() ? Cursor{writing_, 0}
              : rotateNext_        ? Cursor{writing_ + 1, 0}
                                   : Cursor{writing_, it->second.bytes};
  // The appended and delivered counts, the scanned cursor and the position table are all taken
  // under the same lock, so they describe one state.
  c.appendedRecords = appended_;
  c.positions = positions_;
  c.segments.reserve(segments_.size());
  for (const auto& [seq, seg] : segments_) c.segments.push_back({seq, seg.bytes, seg.records});
  return c;
}

// An empty segment is never rotated. Otherwise a segment is closed for appends once delivery has
// reached its end or it is older than segmentAge_. changed_ makes the next checkpoint move scanned
// to the next segment.
void Spool::RotateIfDone(Clock::time_point now) {
  auto it = segments_.find(writing_);
  if (rotateNext_ || it == segments_.end() || it->second.bytes == 0) return;
  if (delivered_ >= Cursor{writing_, it->second.bytes} || now - it->second.started >= segmentAge_) {
    rotateNext_ = true;
    changed_ = true;
  }
}

Status Spool::Sync() {
  // syncMu_ keeps two Syncs apart, while mu_ is held only to take the snapshot, so appends go on
  // during fdatasync.
  std::lock_guard syncLock(syncMu_);
  const Clock::time_point now = now_();
  ForgetGone(now);
  std::vector<std::shared_ptr<sys::Fd>> fds;
  bool dir = false;
  bool full = false;
  Checkpoint cp;
  {
    std::lock_guard lock(mu_);
    RotateIfDone(now);
    // Nothing was appended, rotated or created since the last Sync, so there is nothing to do.
    if (!changed_ && !dirChanged_ && unsynced_.empty()) return {};
    full = diskFull_;
    fds.swap(unsynced_);
    if (auto it = segments_.find(writing_);
        appendedSinceSync_ && it != segments_.end() && it->second.fd) {
      fds.push_back(it->second.fd);
    }
    dir = dirChanged_;
    cp = Snapshot();
    // The flags are cleared before the slow syncs, so appends made meanwhile set them again for
    // the next Sync.
    changed_ = appendedSinceSync_ = dirChanged_ = false;
  }
  // Records first, then the checkpoint: a saved position must never get
  // ahead of the records it covers on the disk.
  for (const auto& fd : fds) {
    ++syncs_;
    if (::fdatasync(fd->get()) != 0) {
      Error e = Error::FromErrno("sync", dir_.path());
      std::lock_guard lock(mu_);
      // The flags are restored so that the next Sync tries again. The checkpoint is not written,
      // since its records may not be on the disk.
      changed_ = appendedSinceSync_ = true;
      dirChanged_ = dirChanged_ || dir;
      return e;
    }
  }
  if (dir) {
    ++syncs_;
    if (Status s = dir_.Sync(); !s.ok()) return s;
  }
  // On a full disk the checkpoint itself needs room: what delivery has
  // answered for goes first (the progress file, written in place, already
  // says so; the positions in those segments are in `cp`).
  if (full) DeleteDelivered(cp);
  // The checkpoint is rewritten only when it differs from the last one saved.
  if (!saved_ || *saved_ != cp) {
    syncs_ += 2;  // the temporary file and the directory
    if (Status s = dir_.ReplaceFile(Checkpoint::kFileName, EncodeCheckpoint(cp)); !s.ok()) {
      {
        std::lock_guard lock(mu_);
        changed_ = true;
      }
      // What the last saved checkpoint allows still goes: on a full disk,
      // deleting is what makes room.
      if (saved_) DeleteDelivered(*saved_);
      return s;
    }
    saved_ = std::move(cp);
  }
  // Deletion follows only saved_, the last checkpoint that reached the disk.
  DeleteDelivered(*saved_);
  return {};
}

Status Spool::SaveProgress() {
  Progress p;
  {
    std::lock_guard lock(mu_);
    p.delivered = delivered_;
    p.deliveredRecords = deliveredRecords_;
  }
  // saved_ stays the last durable checkpoint: segments are deleted only on
  // what a power cut cannot undo.
  std::string bytes = EncodeProgress(p);
  std::string path = dir_.File(Progress::kFileName);
  if (!progress_) return Error::Msg(fmt::format("{}: not open", path));
  // Writing at offset 0 overwrites the previous progress in place; nothing is synced.
  ssize_t n = ::pwrite(progress_.get(), bytes.data(), bytes.size(), 0);
  if (n < 0) return Error::FromErrno("write", path);
  if (static_cast<size_t>(n) != bytes.size()) return Error::Msg(fmt::format("write {}: short write", path));
  return {};
}

// Walks the segments and stops at the first one that cannot go. A segment can go when the
// delivered cursor is in a later segment or at or past its end, when it lies before the scanned
// segment, and, if it is the one being written, when it is closed for appends. For example,
// delivered {5, 1000}, with segment 5 at 1000 bytes and scanned {6, 0}, lets segment 5 go.
size_t Spool::DeleteDelivered(const Checkpoint& saved) {
  std::vector<uint64_t> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = segments_.begin(); it != segments_.end();) {
      uint64_t seq = it->first;
      bool delivered =
          seq < saved.delivered.segment ||
          (seq == saved.delivered.segment && saved.delivered.offset >= it->second.bytes);
      // The saved positions must cover the segment before it goes; the one
      // being written goes once it is closed for appends.
      if ((seq == writing_ && !rotateNext_) || !delivered || seq >= saved.scanned.segment) break;
      spoolBytes_ -= it->second.bytes;
      gone.push_back(seq);
      // Entries are removed under mu_, but unlink runs after the lock is released, so appends do
      // not wait on the file system.
      it = segments_.erase(it);
      // Numbers are never used twice: a cursor may still name this one.
      if (seq == writing_) ++writing_;
    }
  }
  for (uint64_t seq : gone) {
    std::string path = SegmentPath(seq);
    // ENOENT means the file is already gone, which counts as deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      LOG_WARNING("spool: cannot delete the delivered segment: {}",
                  Error::FromErrno("unlink", path).message());
    }
  }
  return gone.size();
}

Status Spool::Close() {
  // The final Sync saves the last appends. closed_ is set even when that Sync fails, so every
  // later Append is refused.
  Status s = Sync();
  std::lock_guard lock(mu_);
  closed_ = true;
  return s;
}

SpoolStats Spool::stats() const {
  std::lock_guard lock(mu_);
  SpoolStats s;
  s.spoolBytes = spoolBytes_;
  s.recordsWaiting = waiting();
  s.segments = segments_.size();
  s.writes = writes_;
  s.bytesWritten = bytesWritten_;
  // syncs_ and damaged_ are atomics, read with load rather than under mu_.
  s.syncs = syncs_.load();
  s.damaged = damaged_.load();
  return s;
}

uint64_t Spool::spoolBytes() const {
  std::lock_guard lock(mu_);
  return spoolBytes_;
}

uint64_t Spool::recordsWaiting() const {
  std::lock_guard lock(mu_);
  return waiting();
}

}  // namespace qcla::spool
