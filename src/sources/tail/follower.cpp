#include "sources/tail/follower.h"

#include <algorithm>
#include <vector>

#include "core/file_events.h"
#include "logging/logger.h"
#include "sources/tail/notification.h"
#include "sys/file_identity.h"

namespace qcla::tail {

Result<std::unique_ptr<Follower>> Follower::New(FileSystem& fs, Host& host, std::string filename,
                                                std::string regExpr, FollowerConfig config,
                                                TimePoint now, Timing timing) {
  auto file = fs.Open(config.first.empty() ? filename : config.first);
  if (!file) return Fail(file.error());
  return std::unique_ptr<Follower>(new Follower(fs, host, std::move(filename), std::move(regExpr),
                                                config, timing, std::move(*file), now));
}

Follower::Follower(FileSystem& fs, Host& host, std::string filename, std::string regExpr,
                   FollowerConfig config, Timing timing, std::unique_ptr<File> file, TimePoint now)
    : fs_(fs),
      host_(host),
      filename_(std::move(filename)),
      config_(config),
      timing_(timing),
      records_(regExpr, std::max<size_t>(timing.readBudget, 1), filename_),
      file_(std::move(file)),
      pollAt_(now + timing.pollPeriod),
      lastData_(now),
      partialGrew_(now) {
  if (auto st = file_->Stat()) identity_ = *st;
  records_.SetOfferBound(std::max<size_t>(timing.offerBytes, 1), timing.recordOverhead);
  first_ = !config.first.empty();
  Identify();
}

Follower::~Follower() = default;

void Follower::OnNotification(unsigned kind) {
  if (state_ != State::kStarting && state_ != State::kFollowing) return;
  if (kind == kWrite || kind == kAttrib) {
    noticed_.check = true;
  } else {
    noticed_.replaced = true;
  }
}

void Follower::OnOverflow() {
  if (state_ == State::kStarting || state_ == State::kFollowing) noticed_.poll = true;
}

void Follower::OnError(Error e) {
  if (!e.ok() && watchError_.ok()) watchError_ = std::move(e);
}

void Follower::Close(bool keep) {
  close_ = keep ? CloseRequest::kKeepUnfinished : CloseRequest::kFlushAll;
}

void Follower::Begin(TimePoint now) {
  if (state_ == State::kStarting && close_ == CloseRequest::kNone) Start(now);
}

Follower::Step Follower::Advance(TimePoint now, RecordOut& out) {
  size_t used = 0;
  for (;;) {
    if (!OfferReady(out)) {
      CheckWhileBlocked(now);
      return Step::kBlocked;
    }
    if (state_ == State::kEnding || state_ == State::kEnded) return ReportEnd();
    if (TakeRequest(now)) continue;
    if (used >= timing_.readBudget) return Step::kMoreWork;
    if (!RunState(now, used)) return Step::kIdle;
  }
}

Follower::Step Follower::ReportEnd() {
  if (state_ == State::kEnding) {
    state_ = State::kEnded;
    file_.reset();
  }
  return Step::kEnded;
}

bool Follower::TakeRequest(TimePoint now) {
  if (close_ != CloseRequest::kNone && state_ != State::kClosing) {
    BeginClose();
  } else if (!watchError_.ok()) {
    Finish(watchError_);
  } else if (state_ == State::kStarting) {
    Start(now);
  } else {
    return false;
  }
  return true;
}

bool Follower::RunState(TimePoint now, size_t& used) {
  switch (state_) {
    case State::kFollowing:
      return Follow(now, used);
    case State::kReopenWait:
      if (now < reopenAt_) return false;
      state_ = State::kDraining;
      return true;
    case State::kDraining:
      DrainToNextFile(now, used);
      return true;
    case State::kDrainingToEnd:
      DrainToEnd(now, used);
      return true;
    case State::kClosing:
      ReadToCloseEnd(now, used);
      return true;
    case State::kStarting:
    case State::kEnding:
    case State::kEnded:
      break;  // taken before a state's step
  }
  return false;
}

bool Follower::Follow(TimePoint now, size_t& used) {
  if (EndsOnReplace()) {
    // The path is not followed to another file: the open one is read to
    // its end, then the follower ends.
    noticed_.replaced = false;
    host_.Unwatch();
    state_ = State::kDrainingToEnd;
    return true;
  }
  if (RunPendingCheck(now)) return true;
  if (needRead_) {
    size_t n = ReadChunk(now);
    used += n;
    if (n == 0) needRead_ = false;
    return true;
  }
  return FlushDue(now);
}

void Follower::DrainToNextFile(TimePoint now, size_t& used) {
  // Whatever the old file got before it was replaced is still ours: read
  // it to its end before letting go of it.
  size_t n = ReadChunk(now);
  used += n;
  if (n == 0 && state_ == State::kDraining) SwitchFile(now);
}

void Follower::DrainToEnd(TimePoint now, size_t& used) {
  size_t n = ReadChunk(now);
  used += n;
  if (n == 0 && state_ == State::kDrainingToEnd) Finish({});
}

void Follower::ReadToCloseEnd(TimePoint now, size_t& used) {
  if (!stopReading_ && offset_ < closeEnd_) {
    size_t n = ReadChunk(now);
    used += n;
    if (n > 0 || state_ != State::kClosing) return;
  }
  // A stop while a resume still reads the files rotated before the start
  // goes on through them and the path's file: each is read to the end it
  // has when it is opened.
  if (first_ && !stopReading_) {
    SwitchFile(now);
  } else {
    Finish({});
  }
}

uint64_t Follower::LagBytes() {
  if (!file_) return 0;
  auto st = file_->Stat();
  return st && st->size > offset_ ? static_cast<uint64_t>(st->size - offset_) : 0;
}

TimePoint Follower::deadline() const {
  if (state_ == State::kReopenWait) return reopenAt_;
  TimePoint d = pollAt_;
  if (records_.hasPartial()) d = std::min(d, partialGrew_ + timing_.pollPeriod);
  if (records_.hasGroup()) d = std::min(d, lastData_ + timing_.groupWait);
  return d;
}

bool Follower::OfferReady(RecordOut& out) {
  auto& ready = records_.ready();
  if (ready.empty()) return true;
  if (!out.Offer(ready, readyAt_)) return false;
  ready.clear();
  records_.ReadyTaken();
  return true;
}

void Follower::NoteReady() {
  if (records_.made() == noted_) return;
  noted_ = records_.made();
  readyAt_ = ReadPosition{fileId_, records_.resumeOffset()};
}

void Follower::Identify() {
  // Once per opened file, and again only while the file is shorter than
  // the head the identity covers: a file opened empty would otherwise be
  // told apart from a later file on its inode only.
  fileId_ = FileIdentity{identity_.device, identity_.inode, 0, 0};
  int fd = file_->descriptor();
  if (fd < 0) return;
  if (auto id = sys::IdentifyFile(fd, filename_)) fileId_ = *id;
}

void Follower::CheckWhileBlocked(TimePoint now) {
  // A copytruncate is only visible while the file is shorter than the read
  // position: once the writer has written past it again, the new content
  // would be read from the middle of a line. So truncations and
  // replacements are looked for now, and reading waits for room.
  if (state_ != State::kFollowing || EndsOnReplace()) return;
  (void)RunPendingCheck(now);
}

bool Follower::RunPendingCheck(TimePoint now) {
  // A replaced path still noticed here re-opens: without Reopen, Follow
  // has ended on it first, and CheckWhileBlocked does not come here.
  if (noticed_.replaced) {
    BeginReopen(now);
  } else if (noticed_.check) {
    noticed_.check = false;
    Check(now);
  } else if (noticed_.poll || now >= pollAt_) {
    noticed_.poll = false;
    Poll(now);
  } else {
    return false;
  }
  return true;
}

size_t Follower::ReadChunk(TimePoint now) {
  // One read buffer per thread, shared by all the followers it drives: a
  // thousand idle files then cost no buffer memory each. The assembler
  // copies what it keeps.
  thread_local std::vector<char> buf;
  size_t want = std::max<size_t>(std::min(timing_.chunkSize, timing_.readBudget), 1);
  if (buf.size() < want) buf.resize(want);
  auto n = file_->Read(buf.data(), want);
  if (!n) {
    Finish(n.error());
    return 0;
  }
  if (*n == 0) return 0;
  offset_ += static_cast<int64_t>(*n);
  lastData_ = now;
  if (fileId_.headLength < FileIdentity::kHeadBytes &&
      offset_ > static_cast<int64_t>(fileId_.headLength)) {
    Identify();
  }
  std::string_view bytes(buf.data(), *n);
  if (skipNul_) SkipGap(bytes);
  if (size_t rest = bytes.size() - records_.Feed(bytes); rest > 0) {
    // The records read fill one offer: the rest of the chunk is read again
    // once they are taken, so a chunk of short lines never lands in the
    // queue all at once.
    offset_ -= static_cast<int64_t>(rest);
    if (auto pos = file_->Seek(offset_, 0); !pos) {
      Finish(pos.error());
      return 0;
    }
  }
  NoteReady();
  if (records_.hasPartial()) partialGrew_ = now;
  return *n;
}

void Follower::SkipGap(std::string_view& bytes) {
  size_t k = std::min(bytes.find_first_not_of('\0'), bytes.size());
  nulSkipped_ += k;
  bytes.remove_prefix(k);
  // Nothing is kept from before the truncation: the records start after the gap.
  records_.Restart(static_cast<uint64_t>(offset_) - bytes.size());
  if (bytes.empty()) return;
  skipNul_ = false;
  if (nulSkipped_ > 0) {
    CountFileEvent(FileEvent::kGapSkipped);
    LOG_WARNING("{} was truncated and its writer went on at its old offset: skipped {} NUL bytes",
                filename_, nulSkipped_);
  }
  nulSkipped_ = 0;
}

void Follower::Start(TimePoint now) {
  auto pos = file_->Seek(config_.Offset, first_ ? 0 : config_.Whence);
  if (!pos) {
    Finish(pos.error());
    return;
  }
  offset_ = *pos;
  records_.Restart(static_cast<uint64_t>(offset_));
  readyAt_ = ReadPosition{fileId_, static_cast<uint64_t>(offset_)};
  if (first_) {
    // The rotated file is only read to its end: nothing to watch on it.
    state_ = State::kDraining;
    return;
  }
  state_ = State::kFollowing;
  host_.Watch();
  pollAt_ = now + timing_.pollPeriod;
  needRead_ = true;
}

void Follower::Check(TimePoint now) {
  auto st = file_->Stat();
  if (!st) {
    if (st.error().IsNotFound()) {
      BeginReopen(now);
    } else {
      Finish(st.error());
    }
    return;
  }
  if (st->size < offset_) Truncated();
  needRead_ = true;
}

void Follower::Poll(TimePoint now) {
  pollAt_ = now + timing_.pollPeriod;
  auto open = file_->Stat();
  if (!open && !open.error().IsNotFound()) {
    Finish(open.error());
    return;
  }
  auto named = fs_.Stat(filename_);
  if (!named && !named.error().IsNotFound()) {
    Finish(named.error());
    return;
  }
  if (open && named && open->SameFile(*named)) {
    if (open->size < offset_) Truncated();
    needRead_ = true;
    host_.Watch();  // tried again when it could not be added
    return;
  }
  BeginReopen(now);
}

void Follower::Truncated() {
  CountFileEvent(FileEvent::kTruncated);
  // What was read of the old content ends here; the new content is read
  // from its first byte.
  records_.FlushAll();
  NoteReady();
  auto pos = file_->Seek(0, 0);
  if (!pos) {
    Finish(pos.error());
    return;
  }
  offset_ = 0;
  records_.Restart(0);
  Identify();
  needRead_ = true;
  // A writer that does not append (no O_APPEND) writes its next line at its
  // old offset: the file's head is then a run of NULs, which is no content.
  skipNul_ = true;
}

void Follower::BeginReopen(TimePoint now) {
  host_.Unwatch();
  noticed_ = {};
  state_ = State::kReopenWait;
  reopenAt_ = now + timing_.reopenDelay;
}

void Follower::SwitchFile(TimePoint now) {
  // After the saved file, the generations rotated since, each from its
  // first byte; none of them is watched.
  const bool generation = first_ && nextGeneration_ < config_.then.size();
  auto next = fs_.Open(generation ? config_.then[nextGeneration_] : filename_);
  if (generation) {
    ++nextGeneration_;
    if (!next) return;  // gone since (compressed, deleted): on to the next
  }
  if (!next) CountFileEvent(FileEvent::kOpenFailed);
  if (!next && state_ == State::kClosing) {
    // Nothing more can be read before the end: what was read is kept.
    Finish({});
    return;
  }
  if (!next && next.error().IsTemporary()) {
    // No descriptor left, for now: keep the old file; the next check finds
    // the path still differs and tries again.
    state_ = State::kFollowing;
    host_.Watch();
    pollAt_ = now + timing_.pollPeriod;
    return;
  }
  if (!next) {
    Finish(next.error());
    return;
  }
  auto oldStatus = file_->Stat();
  auto newStatus = (*next)->Stat();
  if (oldStatus && newStatus && oldStatus->SameFile(*newStatus)) {
    // The path names the file we hold (renamed away and back, say): reading
    // it again from byte 0 would repeat every record, so go on where we are.
    if (newStatus->size < offset_) Truncated();
  } else {
    CountFileEvent(FileEvent::kRotated);
    records_.FlushAll();
    NoteReady();
    file_ = std::move(*next);
    if (newStatus) identity_ = *newStatus;
    offset_ = 0;
    records_.Restart(0);
    Identify();
  }
  if (state_ == State::kClosing) closeEnd_ = newStatus ? newStatus->size : INT64_MAX;
  if (generation) return;  // still draining
  first_ = false;
  if (state_ == State::kEnding || state_ == State::kClosing) return;
  state_ = State::kFollowing;
  host_.Watch();
  needRead_ = true;
  pollAt_ = now + timing_.pollPeriod;
}

void Follower::BeginClose() {
  if (state_ == State::kStarting || !file_) {
    Finish({});
    return;
  }
  // What the open file holds now is read before the end, also when it was
  // deleted or replaced and the re-open wait runs: nothing already written
  // is left behind. Bytes written meanwhile are not waited for.
  host_.Unwatch();
  auto st = file_->Stat();
  closeEnd_ = st ? st->size : offset_;
  state_ = State::kClosing;
}

bool Follower::FlushDue(TimePoint now) {
  bool flushed = false;
  if (records_.hasPartial() && now >= partialGrew_ + timing_.pollPeriod) {
    records_.FlushPartial();
    flushed = true;
  }
  if (records_.hasGroup() && now >= lastData_ + timing_.groupWait) {
    records_.FlushGroup();
    flushed = true;
  }
  NoteReady();
  return flushed;
}

void Follower::Finish(Error e) {
  if (close_ != CloseRequest::kKeepUnfinished) records_.FlushAll();
  NoteReady();
  err_ = std::move(e);
  host_.Unwatch();
  state_ = State::kEnding;
}

}  // namespace qcla::tail
