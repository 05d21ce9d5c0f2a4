#include "spool/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "logging/logger.h"
#include "spool/entry_codec.h"
#include "spool/record_format.h"
#include "sys/whole_file.h"

namespace qcla::spool {

namespace {

constexpr std::string_view kSegmentSuffix = ".seg";
constexpr size_t kSegmentDigits = 20;
// Far above any real checkpoint (a few hundred bytes per followed file).
constexpr size_t kMaxCheckpointBytes = 64u << 20;

std::optional<uint64_t> SegmentNumber(std::string_view name) {
  if (name.size() != kSegmentDigits + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) {
    return std::nullopt;
  }
  uint64_t seq = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + kSegmentDigits, seq);
  if (ec != std::errc() || p != name.data() + kSegmentDigits) return std::nullopt;
  return seq;
}

bool DiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace

void SpoolBatch::Add(const LogMessage& m) {
  EncodeMessage(m, messages_.BeginRecord());
  messages_.EndRecord();
}

void SpoolBatch::SetPosition(const SourcePosition& p) {
  position_.Clear();
  EncodePosition(p, position_.BeginRecord());
  position_.EndRecord();
  positionValue_ = p;
}

void SpoolBatch::Clear() {
  messages_.Clear();
  position_.Clear();
  positionValue_.reset();
}

Spool::Spool(DataDirectory dir, const SpoolOptions& options)
    : dir_(std::move(dir)),
      maxBytes_(options.maxBytes),
      segmentBytes_(
          std::max<uint64_t>(kBlockSize, std::min(options.segmentBytes, options.maxBytes / 4))) {}

Spool::~Spool() = default;

Result<std::unique_ptr<Spool>> Spool::Open(const SpoolOptions& options) {
  auto dir = DataDirectory::Open(options.directory);
  if (!dir) return Fail(dir.error());
  std::unique_ptr<Spool> spool(new Spool(std::move(*dir), options));
  if (Status s = spool->recover(); !s.ok()) return Fail(s);
  return spool;
}

std::string Spool::segmentPath(uint64_t seq) const {
  return dir_.File(fmt::format("{:0{}}{}", seq, kSegmentDigits, kSegmentSuffix));
}

Status Spool::recover() {
  Checkpoint cp;
  std::string cpPath = dir_.File(Checkpoint::kFileName);
  auto file = sys::ReadWholeFile(cpPath, kMaxCheckpointBytes, O_NOFOLLOW);
  if (file) {
    auto decoded = file->truncated ? Fail("at offset 0: larger than any checkpoint")
                                   : DecodeCheckpoint(file->content);
    if (decoded) {
      cp = std::move(*decoded);
      saved_ = cp;
    } else {
      LOG_ERROR("spool: checkpoint {} does not parse ({}); delivering the whole spool again",
                cpPath, decoded.error().message());
    }
  } else if (!file.error().IsNotFound()) {
    return file.error();
  }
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
    return bytes.error();
  }
  progress_ = sys::Fd(::open(progressPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!progress_) return Error::FromErrno("open", progressPath);

  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec)) {
    std::string name = entry.path().filename().string();
    auto seq = SegmentNumber(name);
    if (!seq) continue;
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0)
      return Error::FromErrno("stat", entry.path().string());
    segments_[*seq] = Segment{nullptr, static_cast<uint64_t>(st.st_size)};
    spoolBytes_ += static_cast<uint64_t>(st.st_size);
  }
  if (ec) return Error::FromErrno("list", dir_.path(), ec.value());

  // The positions appended after the checkpoint was written, and the count
  // of records since; damage is left for the delivery reader to report.
  positions_ = cp.positions;
  appended_ = cp.appendedRecords;
  std::string payload;
  for (const auto& [seq, seg] : segments_) {
    if (seq < cp.scanned.segment) continue;
    auto reader = RecordLogReader::Open(segmentPath(seq),
                                        seq == cp.scanned.segment ? cp.scanned.offset : 0, false);
    if (!reader) return reader.error();
    for (;;) {
      auto next = reader->Read(seg.bytes, /*sealed=*/true, payload);
      if (!next) return next.error();
      if (*next == RecordLogReader::Next::kEnd) break;
      auto e = DecodeEntry(payload);
      if (!e) continue;
      if (std::holds_alternative<LogMessage>(*e)) {
        ++appended_;
      } else if (auto* f = std::get_if<FilePosition>(&*e)) {
        positions_.Apply(std::move(*f));
      } else {
        positions_.Apply(std::get<SlowQueryBound>(std::move(*e)));
      }
    }
  }

  delivered_ = cp.delivered;
  deliveredRecords_ = cp.deliveredRecords;
  // Progress saved after the checkpoint counts only where it points at
  // bytes that are still there: after a power cut it may be ahead of
  // segment bytes the disk never got.
  if (progress && progress->delivered > delivered_) {
    auto it = segments_.find(progress->delivered.segment);
    if (it != segments_.end() && progress->delivered.offset <= it->second.bytes) {
      delivered_ = progress->delivered;
      deliveredRecords_ = std::min(progress->deliveredRecords, appended_);
    }
  }
  readCursor_ = delivered_;
  uint64_t last = std::max(cp.delivered.segment, cp.scanned.segment);
  if (!segments_.empty()) last = std::max(last, segments_.rbegin()->first);
  // New appends go to a segment of their own, created on the first append:
  // the last one may end in a torn write.
  writing_ = last + 1;
  rotateNext_ = true;
  // Saving the checkpoint now also shows that the directory can be written.
  changed_ = true;
  return Sync();
}

Result<AppendStatus> Spool::startSegment(uint64_t seq) {
  std::string path = segmentPath(seq);
  auto fd = std::make_shared<sys::Fd>(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!*fd) {
    int err = errno;
    if (DiskFull(err)) return AppendStatus::kFull;
    return Fail(Error::FromErrno("create", path, err));
  }
  if (auto it = segments_.find(writing_); it != segments_.end() && it->second.fd) {
    unsynced_.push_back(std::move(it->second.fd));
  }
  segments_[seq] = Segment{std::move(fd), 0};
  writing_ = seq;
  rotateNext_ = false;
  dirChanged_ = true;
  return AppendStatus::kAppended;
}

Result<AppendStatus> Spool::writeFramed() {
  Segment& seg = segments_[writing_];
  const int fd = seg.fd->get();
  size_t done = 0;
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
      seg.bytes += done;
      spoolBytes_ += done;
      rotateNext_ = true;
    }
    if (DiskFull(err)) return AppendStatus::kFull;
    return Fail(Error::FromErrno("write", segmentPath(writing_), err));
  }
  seg.bytes += done;
  spoolBytes_ += done;
  ++writes_;
  bytesWritten_ += done;
  return AppendStatus::kAppended;
}

Result<AppendResult> Spool::Append(const SpoolBatch& batch) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("spool " + dir_.path() + " is closed");
  auto it = segments_.find(writing_);
  if (batch.empty()) {
    return AppendResult{AppendStatus::kAppended,
                        Cursor{writing_, it == segments_.end() ? 0 : it->second.bytes}, {}};
  }
  bool fresh = rotateNext_ || it == segments_.end();
  uint64_t at = fresh ? 0 : it->second.bytes;
  AppendResult result;
  std::vector<uint64_t>* ends = batch.messages() > 1 ? &result.messageEnds : nullptr;
  framed_.clear();
  uint64_t end =
      FrameRecords(batch.position_, FrameRecords(batch.messages_, at, framed_, ends), framed_);
  if (!fresh && at > 0 && end > segmentBytes_) {
    fresh = true;
    framed_.clear();
    if (ends) ends->clear();
    end = FrameRecords(batch.position_, FrameRecords(batch.messages_, 0, framed_, ends), framed_);
  }
  if (waiting() > 0 && spoolBytes_ + framed_.size() > maxBytes_) {
    return AppendResult{AppendStatus::kFull, {}, {}};
  }
  Result<AppendStatus> r = AppendStatus::kAppended;
  if (fresh) r = startSegment(it == segments_.end() ? writing_ : writing_ + 1);
  if (r && *r == AppendStatus::kAppended) r = writeFramed();
  if (!r) return Fail(r.error());
  if (*r == AppendStatus::kFull) {
    if (!full_) {
      LOG_WARNING("spool: the disk holding {} is full; records wait until delivery frees room",
                  dir_.path());
    }
    full_ = true;
    return AppendResult{AppendStatus::kFull, {}, {}};
  }
  full_ = false;
  appended_ += batch.messages();
  if (batch.positionValue_) positions_.Apply(*batch.positionValue_);
  changed_ = true;
  appendedSinceSync_ = true;
  result.end = Cursor{writing_, end};
  return result;
}

uint64_t Spool::waiting() const {
  return appended_ > deliveredRecords_ ? appended_ - deliveredRecords_ : 0;
}

Checkpoint Spool::snapshot() const {
  Checkpoint c;
  c.delivered = delivered_;
  c.deliveredRecords = deliveredRecords_;
  auto it = segments_.find(writing_);
  c.scanned = Cursor{writing_, it == segments_.end() ? 0 : it->second.bytes};
  c.appendedRecords = appended_;
  c.positions = positions_;
  return c;
}

Status Spool::Sync() {
  std::lock_guard syncLock(syncMu_);
  std::vector<std::shared_ptr<sys::Fd>> fds;
  bool dir = false;
  Checkpoint cp;
  {
    std::lock_guard lock(mu_);
    if (!changed_ && !dirChanged_ && unsynced_.empty()) return {};
    fds.swap(unsynced_);
    if (auto it = segments_.find(writing_);
        appendedSinceSync_ && it != segments_.end() && it->second.fd) {
      fds.push_back(it->second.fd);
    }
    dir = dirChanged_;
    cp = snapshot();
    changed_ = appendedSinceSync_ = dirChanged_ = false;
  }
  // Records first, then the checkpoint: a saved position must never get
  // ahead of the records it covers on the disk.
  for (const auto& fd : fds) {
    ++syncs_;
    if (::fdatasync(fd->get()) != 0) {
      Error e = Error::FromErrno("sync", dir_.path());
      std::lock_guard lock(mu_);
      changed_ = appendedSinceSync_ = true;
      dirChanged_ = dirChanged_ || dir;
      return e;
    }
  }
  if (dir) {
    ++syncs_;
    if (Status s = dir_.Sync(); !s.ok()) return s;
  }
  if (!saved_ || *saved_ != cp) {
    syncs_ += 2;  // the temporary file and the directory
    if (Status s = dir_.ReplaceFile(Checkpoint::kFileName, EncodeCheckpoint(cp)); !s.ok()) {
      {
        std::lock_guard lock(mu_);
        changed_ = true;
      }
      // What the last saved checkpoint allows still goes: on a full disk,
      // deleting is what makes room.
      if (saved_) deleteDelivered(*saved_);
      return s;
    }
    saved_ = std::move(cp);
  }
  deleteDelivered(*saved_);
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
  ssize_t n = ::pwrite(progress_.get(), bytes.data(), bytes.size(), 0);
  if (n < 0) return Error::FromErrno("write", path);
  if (static_cast<size_t>(n) != bytes.size()) return Error::Msg(fmt::format("write {}: short write", path));
  return {};
}

void Spool::deleteDelivered(const Checkpoint& saved) {
  std::vector<uint64_t> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = segments_.begin(); it != segments_.end();) {
      uint64_t seq = it->first;
      bool delivered =
          seq < saved.delivered.segment ||
          (seq == saved.delivered.segment && saved.delivered.offset >= it->second.bytes);
      // The saved positions must cover the segment before it goes.
      if (seq == writing_ || !delivered || seq >= saved.scanned.segment) break;
      spoolBytes_ -= it->second.bytes;
      gone.push_back(seq);
      it = segments_.erase(it);
    }
  }
  for (uint64_t seq : gone) {
    std::string path = segmentPath(seq);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      LOG_WARNING("spool: cannot delete the delivered segment: {}",
                  Error::FromErrno("unlink", path).message());
    }
  }
}

Status Spool::Close() {
  Status s = Sync();
  std::lock_guard lock(mu_);
  closed_ = true;
  return s;
}

PositionTable Spool::Positions() const {
  std::lock_guard lock(mu_);
  return positions_;
}

void Spool::ForgetFilePosition(const std::string& stream, const std::string& path) {
  std::lock_guard lock(mu_);
  if (positions_.files.erase({stream, path}) > 0) changed_ = true;
}

void Spool::ForgetSlowQueryBound(const std::string& host) {
  std::lock_guard lock(mu_);
  if (positions_.slowQuery.erase(host) > 0) changed_ = true;
}

SpoolStats Spool::stats() const {
  std::lock_guard lock(mu_);
  SpoolStats s;
  s.spoolBytes = spoolBytes_;
  s.recordsWaiting = waiting();
  s.segments = segments_.size();
  s.writes = writes_;
  s.bytesWritten = bytesWritten_;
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
