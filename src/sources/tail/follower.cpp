#include "sources/tail/follower.h"

#include <algorithm>
#include <vector>

#include "core/file_events.h"
#include "logging/logger.h"
#include "sources/tail/notification.h"
#include "sys/file_identity.h"

namespace qcla::tail {

Result<std::unique_ptr<Follower>> Follower::New(FileSystem& fs, Host& host, std::string filename,
                                                std::string regExpr, Config config, TimePoint now,
                                                Timing timing) {
  auto file = fs.Open(config.first.empty() ? filename : config.first);
  if (!file) return Fail(file.error());
  return std::unique_ptr<Follower>(new Follower(fs, host, std::move(filename), std::move(regExpr),
                                                config, timing, std::move(*file), now));
}

Follower::Follower(FileSystem& fs, Host& host, std::string filename, std::string regExpr,
                   Config config, Timing timing, std::unique_ptr<File> file, TimePoint now)
    : fs(fs),
      host(host),
      filename_(std::move(filename)),
      config(config),
      timing(timing),
      records(regExpr, std::max<size_t>(timing.readBudget, 1), filename_),
      file_(std::move(file)),
      pollAt(now + timing.pollPeriod),
      lastData(now),
      partialGrew(now) {
  if (auto st = file_->Stat()) identity_ = *st;
  records.SetOfferBound(std::max<size_t>(timing.offerBytes, 1), timing.recordOverhead);
  first_ = !config.first.empty();
  identify();
}

Follower::~Follower() = default;

void Follower::OnNotification(unsigned kind) {
  if (state != State::kStarting && state != State::kFollowing) return;
  if (kind == kWrite || kind == kAttrib) {
    noticed_.check = true;
  } else {
    noticed_.replaced = true;
  }
}

void Follower::OnOverflow() {
  if (state == State::kStarting || state == State::kFollowing) noticed_.poll = true;
}

void Follower::OnError(Error e) {
  if (!e.ok() && watchError.ok()) watchError = std::move(e);
}

void Follower::Close(bool keep) {
  close_ = keep ? CloseRequest::kKeepUnfinished : CloseRequest::kFlushAll;
}

void Follower::Begin(TimePoint now) {
  if (state == State::kStarting && close_ == CloseRequest::kNone) start(now);
}

Follower::Step Follower::Advance(TimePoint now, RecordOut& out) {
  size_t used = 0;
  for (;;) {
    if (!offerReady(out)) {
      checkWhileBlocked(now);
      return Step::kBlocked;
    }
    if (state == State::kEnding || state == State::kEnded) return ReportEnd();
    if (TakeRequest(now)) continue;
    if (used >= timing.readBudget) return Step::kMoreWork;
    if (!RunState(now, used)) return Step::kIdle;
  }
}

Follower::Step Follower::ReportEnd() {
  if (state == State::kEnding) {
    state = State::kEnded;
    file_.reset();
  }
  return Step::kEnded;
}

bool Follower::TakeRequest(TimePoint now) {
  if (close_ != CloseRequest::kNone && state != State::kClosing) {
    beginClose();
  } else if (!watchError.ok()) {
    finish(watchError);
  } else if (state == State::kStarting) {
    start(now);
  } else {
    return false;
  }
  return true;
}

bool Follower::RunState(TimePoint now, size_t& used) {
  switch (state) {
    case State::kFollowing:
      return Follow(now, used);
    case State::kReopenWait:
      if (now < reopenAt) return false;
      state = State::kDraining;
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
    host.Unwatch();
    state = State::kDrainingToEnd;
    return true;
  }
  if (runPendingCheck(now)) return true;
  if (needRead) {
    size_t n = readChunk(now);
    used += n;
    if (n == 0) needRead = false;
    return true;
  }
  return flushDue(now);
}

void Follower::DrainToNextFile(TimePoint now, size_t& used) {
  // Whatever the old file got before it was replaced is still ours: read
  // it to its end before letting go of it.
  size_t n = readChunk(now);
  used += n;
  if (n == 0 && state == State::kDraining) switchFile(now);
}

void Follower::DrainToEnd(TimePoint now, size_t& used) {
  size_t n = readChunk(now);
  used += n;
  if (n == 0 && state == State::kDrainingToEnd) finish({});
}

void Follower::ReadToCloseEnd(TimePoint now, size_t& used) {
  if (!stopReading_ && offset < closeEnd_) {
    size_t n = readChunk(now);
    used += n;
    if (n > 0 || state != State::kClosing) return;
  }
  // A stop while a resume still reads the files rotated before the start
  // goes on through them and the path's file: each is read to the end it
  // has when it is opened.
  if (first_ && !stopReading_) {
    switchFile(now);
  } else {
    finish({});
  }
}

uint64_t Follower::lagBytes() {
  if (!file_) return 0;
  auto st = file_->Stat();
  return st && st->size > offset ? static_cast<uint64_t>(st->size - offset) : 0;
}

TimePoint Follower::deadline() const {
  if (state == State::kReopenWait) return reopenAt;
  TimePoint d = pollAt;
  if (records.hasPartial()) d = std::min(d, partialGrew + timing.pollPeriod);
  if (records.hasGroup()) d = std::min(d, lastData + timing.groupWait);
  return d;
}

bool Follower::offerReady(RecordOut& out) {
  auto& ready = records.ready();
  if (ready.empty()) return true;
  if (!out.Offer(ready, readyAt_)) return false;
  ready.clear();
  records.ReadyTaken();
  return true;
}

void Follower::noteReady() {
  if (records.made() == noted_) return;
  noted_ = records.made();
  readyAt_ = ReadPosition{fileId_, records.resumeOffset()};
}

void Follower::identify() {
  // Once per opened file, and again only while the file is shorter than
  // the head the identity covers: a file opened empty would otherwise be
  // told apart from a later file on its inode only.
  fileId_ = FileIdentity{identity_.device, identity_.inode, 0, 0};
  int fd = file_->descriptor();
  if (fd < 0) return;
  if (auto id = sys::IdentifyFile(fd, filename_)) fileId_ = *id;
}

void Follower::checkWhileBlocked(TimePoint now) {
  // A copytruncate is only visible while the file is shorter than the read
  // position: once the writer has written past it again, the new content
  // would be read from the middle of a line. So truncations and
  // replacements are looked for now, and reading waits for room.
  if (state != State::kFollowing || EndsOnReplace()) return;
  (void)runPendingCheck(now);
}

bool Follower::runPendingCheck(TimePoint now) {
  // A replaced path still noticed here re-opens: without Reopen, Follow
  // has ended on it first, and checkWhileBlocked does not come here.
  if (noticed_.replaced) {
    beginReopen(now);
  } else if (noticed_.check) {
    noticed_.check = false;
    check(now);
  } else if (noticed_.poll || now >= pollAt) {
    noticed_.poll = false;
    poll(now);
  } else {
    return false;
  }
  return true;
}

size_t Follower::readChunk(TimePoint now) {
  // One read buffer per thread, shared by all the followers it drives: a
  // thousand idle files then cost no buffer memory each. The assembler
  // copies what it keeps.
  thread_local std::vector<char> buf;
  size_t want = std::max<size_t>(std::min(timing.chunkSize, timing.readBudget), 1);
  if (buf.size() < want) buf.resize(want);
  auto n = file_->Read(buf.data(), want);
  if (!n) {
    finish(n.error());
    return 0;
  }
  if (*n == 0) return 0;
  offset += static_cast<int64_t>(*n);
  lastData = now;
  if (fileId_.headLength < FileIdentity::kHeadBytes &&
      offset > static_cast<int64_t>(fileId_.headLength)) {
    identify();
  }
  std::string_view bytes(buf.data(), *n);
  if (skipNul_) skipGap(bytes);
  if (size_t rest = bytes.size() - records.Feed(bytes); rest > 0) {
    // The records read fill one offer: the rest of the chunk is read again
    // once they are taken, so a chunk of short lines never lands in the
    // queue all at once.
    offset -= static_cast<int64_t>(rest);
    if (auto pos = file_->Seek(offset, 0); !pos) {
      finish(pos.error());
      return 0;
    }
  }
  noteReady();
  if (records.hasPartial()) partialGrew = now;
  return *n;
}

void Follower::skipGap(std::string_view& bytes) {
  size_t k = std::min(bytes.find_first_not_of('\0'), bytes.size());
  nulSkipped_ += k;
  bytes.remove_prefix(k);
  // Nothing is kept from before the truncation: the records start after the gap.
  records.Restart(static_cast<uint64_t>(offset) - bytes.size());
  if (bytes.empty()) return;
  skipNul_ = false;
  if (nulSkipped_ > 0) {
    CountFileEvent(FileEvent::kGapSkipped);
    LOG_WARNING("{} was truncated and its writer went on at its old offset: skipped {} NUL bytes",
                filename_, nulSkipped_);
  }
  nulSkipped_ = 0;
}

void Follower::start(TimePoint now) {
  auto pos = file_->Seek(config.Offset, first_ ? 0 : config.Whence);
  if (!pos) {
    finish(pos.error());
    return;
  }
  offset = *pos;
  records.Restart(static_cast<uint64_t>(offset));
  readyAt_ = ReadPosition{fileId_, static_cast<uint64_t>(offset)};
  if (first_) {
    // The rotated file is only read to its end: nothing to watch on it.
    state = State::kDraining;
    return;
  }
  state = State::kFollowing;
  host.Watch();
  pollAt = now + timing.pollPeriod;
  needRead = true;
}

void Follower::check(TimePoint now) {
  auto st = file_->Stat();
  if (!st) {
    if (st.error().IsNotFound()) {
      beginReopen(now);
    } else {
      finish(st.error());
    }
    return;
  }
  if (st->size < offset) truncated();
  needRead = true;
}

void Follower::poll(TimePoint now) {
  pollAt = now + timing.pollPeriod;
  auto open = file_->Stat();
  if (!open && !open.error().IsNotFound()) {
    finish(open.error());
    return;
  }
  auto named = fs.Stat(filename_);
  if (!named && !named.error().IsNotFound()) {
    finish(named.error());
    return;
  }
  if (open && named && open->SameFile(*named)) {
    if (open->size < offset) truncated();
    needRead = true;
    host.Watch();  // tried again when it could not be added
    return;
  }
  beginReopen(now);
}

void Follower::truncated() {
  CountFileEvent(FileEvent::kTruncated);
  // What was read of the old content ends here; the new content is read
  // from its first byte.
  records.FlushAll();
  noteReady();
  auto pos = file_->Seek(0, 0);
  if (!pos) {
    finish(pos.error());
    return;
  }
  offset = 0;
  records.Restart(0);
  identify();
  needRead = true;
  // A writer that does not append (no O_APPEND) writes its next line at its
  // old offset: the file's head is then a run of NULs, which is no content.
  skipNul_ = true;
}

void Follower::beginReopen(TimePoint now) {
  host.Unwatch();
  noticed_ = {};
  state = State::kReopenWait;
  reopenAt = now + timing.reopenDelay;
}

void Follower::switchFile(TimePoint now) {
  // After the saved file, the generations rotated since, each from its
  // first byte; none of them is watched.
  const bool generation = first_ && nextGeneration < config.then.size();
  auto next = fs.Open(generation ? config.then[nextGeneration] : filename_);
  if (generation) {
    ++nextGeneration;
    if (!next) return;  // gone since (compressed, deleted): on to the next
  }
  if (!next) CountFileEvent(FileEvent::kOpenFailed);
  if (!next && state == State::kClosing) {
    // Nothing more can be read before the end: what was read is kept.
    finish({});
    return;
  }
  if (!next && next.error().IsTemporary()) {
    // No descriptor left, for now: keep the old file; the next check finds
    // the path still differs and tries again.
    state = State::kFollowing;
    host.Watch();
    pollAt = now + timing.pollPeriod;
    return;
  }
  if (!next) {
    finish(next.error());
    return;
  }
  auto oldStatus = file_->Stat();
  auto newStatus = (*next)->Stat();
  if (oldStatus && newStatus && oldStatus->SameFile(*newStatus)) {
    // The path names the file we hold (renamed away and back, say): reading
    // it again from byte 0 would repeat every record, so go on where we are.
    if (newStatus->size < offset) truncated();
  } else {
    CountFileEvent(FileEvent::kRotated);
    records.FlushAll();
    noteReady();
    file_ = std::move(*next);
    if (newStatus) identity_ = *newStatus;
    offset = 0;
    records.Restart(0);
    identify();
  }
  if (state == State::kClosing) closeEnd_ = newStatus ? newStatus->size : INT64_MAX;
  if (generation) return;  // still draining
  first_ = false;
  if (state == State::kEnding || state == State::kClosing) return;
  state = State::kFollowing;
  host.Watch();
  needRead = true;
  pollAt = now + timing.pollPeriod;
}

void Follower::beginClose() {
  if (state == State::kStarting || !file_) {
    finish({});
    return;
  }
  // What the open file holds now is read before the end, also when it was
  // deleted or replaced and the re-open wait runs: nothing already written
  // is left behind. Bytes written meanwhile are not waited for.
  host.Unwatch();
  auto st = file_->Stat();
  closeEnd_ = st ? st->size : offset;
  state = State::kClosing;
}

bool Follower::flushDue(TimePoint now) {
  bool flushed = false;
  if (records.hasPartial() && now >= partialGrew + timing.pollPeriod) {
    records.FlushPartial();
    flushed = true;
  }
  if (records.hasGroup() && now >= lastData + timing.groupWait) {
    records.FlushGroup();
    flushed = true;
  }
  noteReady();
  return flushed;
}

void Follower::finish(Error e) {
  if (close_ != CloseRequest::kKeepUnfinished) records.FlushAll();
  noteReady();
  err = std::move(e);
  host.Unwatch();
  state = State::kEnding;
}

}  // namespace qcla::tail
