#include "spool/spooled_queue.h"

#include <utility>

#include "logging/logger.h"

namespace qcla::spool {

SpooledQueue::SpooledQueue(Spool& spool, size_t maxMemoryBytes,
                           std::chrono::milliseconds stopWait)
    : spool_(spool),
      maxMemoryBytes_(maxMemoryBytes),
      takenEnd_(spool.delivered()),
      stopWait_(stopWait) {
  // Records left from the last run are on disk only: start by reading them.
  if (spool.recordsWaiting() > 0) spilled_ = readingSpool_ = true;
}

bool SpooledQueue::keep(std::vector<LogMessage> records, const Cursor& end) {
  size_t bytes = 0;
  for (const LogMessage& m : records) bytes += m.ByteSize();
  if (!spilled_ && memoryBytes_ + bytes <= maxMemoryBytes_) {
    bool belowHalf = memoryBytes_ * 2 < maxMemoryBytes_;
    memory_.push_back(Block{std::move(records), bytes, end});
    memoryBytes_ += bytes;
    return belowHalf && memoryBytes_ * 2 >= maxMemoryBytes_;
  }
  bool first = !spilled_;
  spilled_ = true;
  return first;
}

void SpooledQueue::noteFull() {
  if (!notice_.Full(FullnessNotice::Clock::now())) return;
  LOG_WARNING("The spool in {} is full (max_spool_bytes reached, or the disk is full): sources "
              "wait and the intake refuses records until delivery frees room",
              spool_.directory());
}

void SpooledQueue::noteRoom() {
  if (!notice_.Room()) return;
  LOG_INFO("The spool in {} has room again: sources go on and the intake accepts records",
           spool_.directory());
}

bool SpooledQueue::append(LogMessage message) {
  std::vector<LogMessage> one;
  one.push_back(std::move(message));
  auto r = AppendBatch(one, std::nullopt, /*wait=*/true);
  return r && *r == Outcome::kAccepted;
}

bool SpooledQueue::tryAppend(LogMessage&& message) {
  // Encoded from the caller's record, which is moved only once accepted: a
  // refused record stays with the caller, to be offered again.
  SpoolBatch batch;
  batch.Add(message);
  std::unique_lock lock(mu_);
  auto r = spool_.Append(batch);
  if (!r) return false;
  if (r->status != AppendStatus::kAppended) {
    noteFull();
    return false;
  }
  noteRoom();
  std::vector<LogMessage> one;
  one.push_back(std::move(message));
  bool wanted = keep(std::move(one), r->end);
  lock.unlock();
  wantFlush(wanted);
  return true;
}

RecordSink::Admission SpooledQueue::appendBatch(std::vector<LogMessage>& records,
                                                const SourcePosition* position, bool wait) {
  std::optional<SourcePosition> at;
  if (position) at = *position;
  auto r = AppendBatch(records, at, wait);
  if (!r) {
    LOG_ERROR("Writing to the spool in {} failed: {}", spool_.directory(), r.error().message());
    return Admission::kFull;
  }
  switch (*r) {
    case Outcome::kAccepted:
      return Admission::kAccepted;
    case Outcome::kFull:
      return Admission::kFull;
    case Outcome::kStopping:
      return Admission::kClosed;
  }
  return Admission::kFull;
}

bool SpooledQueue::closing() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool SpooledQueue::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  stopped_ = true;
  stoppedAt_ = std::chrono::steady_clock::now();
  roomCv_.notify_all();
  return true;
}

void SpooledQueue::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  roomCv_.notify_all();
}

Result<SpooledQueue::Outcome> SpooledQueue::AppendBatch(
    std::vector<LogMessage>& records, const std::optional<SourcePosition>& position, bool wait) {
  // Encoding and checksums on the caller's thread, before any lock.
  SpoolBatch batch;
  for (const LogMessage& m : records) batch.Add(m);
  if (position) batch.SetPosition(*position);

  std::unique_lock lock(mu_);
  for (;;) {
    auto r = spool_.Append(batch);
    if (!r) return Fail(r.error());
    if (r->status == AppendStatus::kAppended) {
      noteRoom();
      bool wanted = keep(std::move(records), r->end);
      lock.unlock();
      wantFlush(wanted);
      return Outcome::kAccepted;
    }
    if (finished_ || (wait && stopped_ &&
                      std::chrono::steady_clock::now() - stoppedAt_ >= stopWait_)) {
      refused_ += records.size();
      return Outcome::kStopping;
    }
    noteFull();
    if (!wait) return Outcome::kFull;
    // A source waits: delivery frees room sooner than its period would.
    lock.unlock();
    wantFlush(true);
    lock.lock();
    roomCv_.wait_for(lock, kFullRetry);
  }
}

void SpooledQueue::takeMemory(size_t maxRecords, Taken& out) {
  while (!memory_.empty() && out.records.size() < maxRecords) {
    Block& b = memory_.front();
    for (LogMessage& m : b.records) out.records.push_back(std::move(m));
    out.end = takenEnd_ = b.end;
    memoryBytes_ -= b.bytes;
    memory_.pop_front();
  }
}

Result<bool> SpooledQueue::readSpool(size_t maxRecords, Taken& out) {
  size_t want = maxRecords - out.records.size();
  auto r = spool_.Read(want);
  if (!r) return Fail(r.error());
  for (LogMessage& m : r->messages) out.records.push_back(std::move(m));
  out.end = takenEnd_ = r->end;
  return r->messages.size() < want;
}

Result<SpooledQueue::Taken> SpooledQueue::Take(size_t maxRecords) {
  Taken out;
  out.end = takenEnd_;
  bool fromSpool;
  {
    std::lock_guard lock(mu_);
    takeMemory(maxRecords, out);
    // Memory is empty while spilled: what follows is on disk only, and
    // the spool's reader starts right after what memory gave last.
    if (spilled_ && memory_.empty() && !readingSpool_) {
      readingSpool_ = true;
      spool_.Seek(takenEnd_);
    }
    fromSpool = readingSpool_ && out.records.size() < maxRecords;
  }
  if (!fromSpool) return out;
  auto caughtUp = readSpool(maxRecords, out);
  if (!caughtUp) return Fail(caughtUp.error());
  if (*caughtUp) {
    // The last reads under the lock: no append falls between the spool's
    // end and memory taking over again.
    std::lock_guard lock(mu_);
    for (;;) {
      auto more = readSpool(out.records.size() + 500, out);
      if (!more) return Fail(more.error());
      if (*more) break;
    }
    spilled_ = false;
    readingSpool_ = false;
  }
  return out;
}

void SpooledQueue::Delivered(const Taken& taken) {
  if (taken.records.empty() && taken.end <= spool_.delivered()) return;
  spool_.Commit(taken.end, taken.records.size());
  // Delivered progress reaches the disk at once (the kernel's copy), not
  // only at the next Sync: a kill -9 then re-sends at most what was in
  // flight, not the last second's deliveries.
  // A failure is logged when it begins; Sync retries it durably.
  Status err = spool_.SaveProgress();
  if (!err.ok() && !progressFailing_) {
    LOG_ERROR("Saving the delivered progress in {} failed: {}", spool_.directory(), err.message());
  }
  progressFailing_ = !err.ok();
  std::lock_guard lock(mu_);
  roomCv_.notify_all();
}

size_t SpooledQueue::refusedAfterFinish() const {
  std::lock_guard lock(mu_);
  return refused_;
}

size_t SpooledQueue::memoryBytes() const {
  std::lock_guard lock(mu_);
  return memoryBytes_;
}

bool SpooledQueue::spilled() const {
  std::lock_guard lock(mu_);
  return spilled_;
}

}  // namespace qcla::spool
