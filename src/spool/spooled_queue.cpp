#include "spool/spooled_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/check.h"
#include "logging/logger.h"

namespace qcla::spool {

SpooledQueue::SpooledQueue(Spool& spool, size_t maxMemoryBytes,
                           std::chrono::milliseconds stopWait)
    : spool_(&spool),
      directory_(spool.directory()),
      maxMemoryBytes_(maxMemoryBytes),
      takenEnd_(spool.delivered()),
      stopWait_(stopWait) {
  QCLA_DCHECK(maxMemoryBytes > 0);
  // Records left from the last run are on disk only: start by reading them.
  if (spool.recordsWaiting() > 0) spilled_ = readingSpool_ = true;
}

SpooledQueue::SpooledQueue(std::string directory, size_t maxMemoryBytes,
                           std::chrono::milliseconds stopWait)
    : spool_(nullptr),
      directory_(std::move(directory)),
      maxMemoryBytes_(maxMemoryBytes),
      stopWait_(stopWait) {
  QCLA_DCHECK(maxMemoryBytes > 0);
}

Result<SpooledQueue::TakeUpResult> SpooledQueue::TakeUp(Spool& spool) {
  std::unique_lock lock(mu_);
  if (spool_ || stopped_) return TakeUpResult{};
  const bool leftBefore = spool.recordsWaiting() > 0;
  if (leftBefore && !outstanding_.empty()) {
    holdTakes_ = true;
    return TakeUpResult{TakeUpStatus::kLater, 0};
  }
  holdTakes_ = false;
  // Encoded under the lock, once: appends wait for this one write, and
  // none may fall between the records memory holds and the spool.
  SpoolBatch batch;
  for (const auto& copy : outstanding_) {
    for (const LogMessage& m : copy) batch.Add(m);
  }
  const size_t takenOut = batch.messages();
  for (const Block& b : memory_) {
    for (size_t i = b.next; i < b.records.size(); ++i) batch.Add(b.records[i]);
  }
  // After the records they cover, as every append writes them.
  for (const auto& [key, p] : keptPositions_.files) batch.AddPosition(p);
  for (const auto& [host, b] : keptPositions_.slowQuery) batch.AddPosition(b);
  auto r = spool.Append(batch);
  if (!r) return Fail(r.error());
  if (r->status != AppendStatus::kAppended) return TakeUpResult{};

  const size_t moved = batch.messages();
  // The cursor after record i of the batch.
  auto after = [&](size_t i) {
    return moved > 1 ? Cursor{r->end.segment, r->messageEnds[i]} : r->end;
  };
  size_t at = 0;
  for (const auto& copy : outstanding_) {
    at += copy.size();
    movedTakes_.push_back(after(at - 1));
  }
  outstanding_.clear();
  copiedBytes_ = 0;
  std::vector<LogMessage> records;
  records.reserve(moved - takenOut);
  for (Block& b : memory_) {
    for (size_t i = b.next; i < b.records.size(); ++i) records.push_back(std::move(b.records[i]));
  }
  memory_.clear();
  memoryOnlyRecords_ = 0;  // all in the spool now
  keptPositions_ = PositionTable();
  spool_ = &spool;
  takenEnd_ = spool.delivered();
  if (leftBefore) {
    // Records an earlier run left come first, on disk: the moved ones are
    // read back after them.
    spilled_ = readingSpool_ = true;
    memoryBytes_ = 0;
  } else if (!records.empty()) {
    std::vector<uint64_t> ends;
    if (moved > 1) ends.assign(r->messageEnds.begin() + static_cast<std::ptrdiff_t>(takenOut),
                               r->messageEnds.end());
    memory_.push_back(Block{std::move(records), std::move(ends), 0, r->end});
  }
  lock.unlock();
  // Delivery may have found nothing to take while this waited.
  WantFlush(moved > 0);
  return TakeUpResult{TakeUpStatus::kTakenUp, moved};
}

bool SpooledQueue::HoldInMemory(std::vector<LogMessage>& records,
                                const std::optional<SourcePosition>& position, bool& wanted) {
  QCLA_DCHECK(spool_ == nullptr);
  size_t bytes = 0;
  for (const LogMessage& m : records) bytes += m.ByteSize();
  const size_t used = memoryBytes_ + heldBytes_ + copiedBytes_;
  if (used > 0 && used + bytes > maxMemoryBytes_) return false;
  bool belowHalf = memoryBytes_ * 2 < maxMemoryBytes_;
  memoryOnlyRecords_ += records.size();
  if (!records.empty()) memory_.push_back(Block{std::move(records), {}, 0, {}});
  memoryBytes_ += bytes;
  if (position) keptPositions_.Apply(*position);
  wanted = belowHalf && memoryBytes_ * 2 >= maxMemoryBytes_;
  return true;
}

// Records taken for delivery and not yet delivered are in memory too: they
// count against the bound, so a window of requests in flight (or kept for
// a retry) leaves that much less for records waiting.
bool SpooledQueue::Keep(std::vector<LogMessage>& records, AppendResult& appended) {
  size_t bytes = 0;
  for (const LogMessage& m : records) bytes += m.ByteSize();
  if (!spilled_ && memoryBytes_ + heldBytes_ + bytes <= maxMemoryBytes_) {
    bool belowHalf = memoryBytes_ * 2 < maxMemoryBytes_;
    memory_.push_back(
        Block{std::move(records), std::move(appended.messageEnds), 0, appended.end});
    memoryBytes_ += bytes;
    return belowHalf && memoryBytes_ * 2 >= maxMemoryBytes_;
  }
  bool first = !spilled_;
  spilled_ = true;
  return first;
}

void SpooledQueue::NoteFull() {
  auto now = FullnessNotice::Clock::now();
  if (!notice_.Full(now)) return;
  if (!spool_) {
    LOG_WARNING("{}", WaitingSources::QueueFullText(memoryBytes_ + heldBytes_, maxMemoryBytes_,
                                                   waiting_.FullText(now)));
    return;
  }
  LOG_WARNING("The spool in {} is full (max_spool_bytes reached, or the disk is full): {} until "
              "delivery frees room",
              directory_, waiting_.FullText(now));
}

void SpooledQueue::NoteWentIn(SourceKind kind, const SourcePosition* position) {
  auto room = waiting_.RoomAfter(kind, position, notice_);
  if (!room) return;
  if (!spool_) {
    LOG_INFO("The queue has room again: {}", *room);
  } else {
    LOG_INFO("The spool in {} has room again: {}", directory_, *room);
  }
}

void SpooledQueue::WriteFailed(const Error& error) {
  writeErrors_.fetch_add(1, std::memory_order_relaxed);
  if (writeFailing_.exchange(true, std::memory_order_relaxed)) return;
  LOG_ERROR("Writing to the spool in {} failed: {}", directory_, error.message());
}

bool SpooledQueue::Append(LogMessage message) {
  std::vector<LogMessage> one;
  one.push_back(std::move(message));
  auto r = AppendBatchOrError(one, std::nullopt, /*wait=*/true);
  if (!r) {
    WriteFailed(r.error());
    return false;
  }
  WriteWorked();
  return *r == Outcome::kAccepted;
}

bool SpooledQueue::TryAppend(LogMessage&& message) {
  // Encoded from the caller's record, which is moved only once accepted: a
  // refused record stays with the caller, to be offered again.
  SpoolBatch batch;
  batch.Add(message);
  std::unique_lock lock(mu_);
  if (!spool_) {
    const SourceKind kind = message.Source;
    std::vector<LogMessage> one;
    one.push_back(std::move(message));
    bool wanted = false;
    if (!HoldInMemory(one, std::nullopt, wanted)) {
      message = std::move(one.front());
      waiting_.Refused(kind);
      NoteFull();
      return false;
    }
    NoteWentIn(kind, nullptr);
    lock.unlock();
    WantFlush(wanted);
    return true;
  }
  auto r = spool_->Append(batch);
  if (!r) {
    WriteFailed(r.error());
    return false;
  }
  WriteWorked();
  if (r->status != AppendStatus::kAppended) {
    waiting_.Refused(message.Source);
    NoteFull();
    return false;
  }
  NoteWentIn(message.Source, nullptr);
  std::vector<LogMessage> one;
  one.push_back(std::move(message));
  bool wanted = Keep(one, *r);
  lock.unlock();
  WantFlush(wanted);
  return true;
}

RecordSink::Admission SpooledQueue::AppendBatch(std::vector<LogMessage>& records,
                                                const SourcePosition* position, bool wait) {
  std::optional<SourcePosition> at;
  if (position) at = *position;
  auto r = AppendBatchOrError(records, at, wait);
  if (!r) {
    WriteFailed(r.error());
    return Admission::kFull;
  }
  WriteWorked();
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
  holdTakes_ = false;  // no spool is taken up any more: delivery goes on
  stoppedAt_ = std::chrono::steady_clock::now();
  roomCv_.notify_all();
  return true;
}

void SpooledQueue::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  roomCv_.notify_all();
}

Result<SpooledQueue::Outcome> SpooledQueue::AppendBatchOrError(
    std::vector<LogMessage>& records, const std::optional<SourcePosition>& position, bool wait) {
  // Encoding and checksums on the caller's thread, before any lock.
  SpoolBatch batch;
  for (const LogMessage& m : records) batch.Add(m);
  if (position) batch.SetPosition(*position);

  const SourcePosition* at = position ? &*position : nullptr;
  const SourceKind kind = WaitingSources::KindOf(records.empty() ? nullptr : &records[0], at);

  std::unique_lock lock(mu_);
  bool waiting = false;  // counted among the sources that wait
  auto endWait = [&] {
    if (waiting) waiting_.EndWait(kind);
    waiting = false;
  };
  for (;;) {
    if (!spool_) {
      bool wanted = false;
      if (HoldInMemory(records, position, wanted)) {
        endWait();
        NoteWentIn(kind, at);
        lock.unlock();
        WantFlush(wanted);
        return Outcome::kAccepted;
      }
    } else if (auto r = spool_->Append(batch); !r) {
      endWait();
      return Fail(r.error());
    } else if (r->status == AppendStatus::kAppended) {
      endWait();
      NoteWentIn(kind, at);
      bool wanted = Keep(records, *r);
      lock.unlock();
      WantFlush(wanted);
      return Outcome::kAccepted;
    }
    if (finished_ || (wait && stopped_ &&
                      std::chrono::steady_clock::now() - stoppedAt_ >= stopWait_)) {
      endWait();
      refused_ += records.size();
      return Outcome::kStopping;
    }
    if (wait && !waiting) {
      waiting_.BeginWait(kind);
      waiting = true;
    } else if (!wait) {
      if (std::string key = WaitingSources::RetryKey(at); key.empty()) {
        waiting_.Refused(kind);
      } else {
        waiting_.Retrying(kind, std::move(key), FullnessNotice::Clock::now());
      }
    }
    NoteFull();
    if (!wait) return Outcome::kFull;
    // A source waits: delivery frees room sooner than its period would.
    lock.unlock();
    WantFlush(true);
    lock.lock();
    roomCv_.wait_for(lock, kFullRetry);
  }
}

void SpooledQueue::TakeMemory(size_t maxRecords, Taken& out, std::vector<Block>& spent) {
  // Sized once: growing a take of hundreds of records step by step moves
  // each of them several times and asks the allocator for ever larger
  // blocks, on the thread that also frees what the sources allocated.
  size_t available = 0;
  for (const Block& b : memory_) {
    available += b.records.size() - b.next;
    if (available >= maxRecords) break;
  }
  out.records.reserve(out.records.size() + std::min(available, maxRecords - out.records.size()));
  size_t bytes = 0;
  while (!memory_.empty() && out.records.size() < maxRecords) {
    Block& b = memory_.front();
    size_t n = std::min(b.records.size() - b.next, maxRecords - out.records.size());
    for (size_t i = b.next; i < b.next + n; ++i) {
      bytes += b.records[i].ByteSize();
      out.records.push_back(std::move(b.records[i]));
    }
    b.next += n;
    if (b.next < b.records.size()) {
      // Cut inside the append batch: right after its last record taken.
      if (spool_) out.end = takenEnd_ = Cursor{b.end.segment, b.messageEnds[b.next - 1]};
      break;
    }
    // The whole batch, and the position written after its records.
    if (spool_) out.end = takenEnd_ = b.end;
    // Its storage is freed once the lock is let go: an append waits for
    // the lock, not for the allocator.
    spent.push_back(std::move(b));
    memory_.pop_front();
  }
  memoryBytes_ -= bytes;
  out.bytes += bytes;
}

Result<bool> SpooledQueue::ReadSpool(size_t maxRecords, Taken& out) {
  size_t want = maxRecords - out.records.size();
  if (want == 0) return false;
  auto r = spool_->Read(want);
  if (!r) return Fail(r.error());
  size_t bytes = 0;
  for (const LogMessage& m : r->messages) bytes += m.ByteSize();
  if (out.records.empty()) {
    out.records = std::move(r->messages);
  } else {
    out.records.insert(out.records.end(), std::make_move_iterator(r->messages.begin()),
                       std::make_move_iterator(r->messages.end()));
  }
  out.end = takenEnd_ = r->end;
  out.bytes += bytes;
  return r->messages.size() < want;
}

Result<SpooledQueue::Taken> SpooledQueue::Take(size_t maxRecords) {
  QCLA_DCHECK(maxRecords > 0);
  Taken out;
  std::vector<Block> spent;  // declared first: destroyed after the lock is let go
  std::unique_lock lock(mu_);
  out.end = takenEnd_;
  // Records accepted before a spool was attached are in none.
  out.memoryOnly = spool_ == nullptr;
  if (holdTakes_) return out;  // TakeUp waits for the takes out
  TakeMemory(maxRecords, out, spent);
  if (out.memoryOnly && !out.records.empty()) {
    // Kept until delivered, so that a spool taken up meanwhile gets them.
    outstanding_.push_back(out.records);
    copiedBytes_ += out.bytes;
  }
  // Memory is empty while spilled: what follows is on disk only, and the
  // spool's reader starts right after what memory gave last.
  if (spilled_ && memory_.empty() && !readingSpool_) {
    readingSpool_ = true;
    spool_->Seek(takenEnd_);
  }
  if (readingSpool_ && out.records.size() < maxRecords) {
    // The disk is read without the lock: sources go on appending.
    lock.unlock();
    auto caughtUp = ReadSpool(maxRecords, out);
    lock.lock();
    if (!caughtUp) return Fail(caughtUp.error());
    if (*caughtUp) {
      // Read again under the lock, so that no append falls between the
      // spool's end and memory taking over; when that read fills the take,
      // more may follow on disk, and the next take reads on.
      auto more = ReadSpool(maxRecords, out);
      if (!more) return Fail(more.error());
      if (*more) spilled_ = readingSpool_ = false;
    }
  }
  heldBytes_ += out.bytes;
  return out;
}

void SpooledQueue::Delivered(const Taken& taken) {
  Spool* spool = nullptr;
  Cursor end = taken.end;
  {
    std::lock_guard lock(mu_);
    heldBytes_ -= std::min(heldBytes_, taken.bytes);
    if (taken.memoryOnly) {
      if (taken.records.empty()) return;
      if (movedTakes_.empty()) {
        // Still without a spool: the copy goes, and the room with it.
        copiedBytes_ -= std::min(copiedBytes_, taken.bytes);
        outstanding_.pop_front();
        memoryOnlyRecords_ -= std::min<uint64_t>(memoryOnlyRecords_, taken.records.size());
        roomCv_.notify_all();
        return;
      }
      // Written to the spool when it was taken up.
      end = movedTakes_.front();
      movedTakes_.pop_front();
    }
    spool = spool_;
  }
  if (taken.records.empty() && end <= spool->delivered()) return;
  spool->Commit(end, taken.records.size());
  // Delivered progress reaches the disk at once (the kernel's copy), not
  // only at the next Sync: a kill -9 then re-sends at most what was in
  // flight, not the last second's deliveries.
  // A failure is logged when it begins; Sync retries it durably.
  Status err = spool->SaveProgress();
  if (!err.ok() && !progressFailing_) {
    LOG_ERROR("Saving the delivered progress in {} failed: {}", directory_, err.message());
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

size_t SpooledQueue::heldBytes() const {
  std::lock_guard lock(mu_);
  return heldBytes_;
}

uint64_t SpooledQueue::recordsWaiting() const {
  std::lock_guard lock(mu_);
  return (spool_ ? spool_->recordsWaiting() : 0) + memoryOnlyRecords_;
}

uint64_t SpooledQueue::spoolBytes() const {
  std::lock_guard lock(mu_);
  return spool_ ? spool_->spoolBytes() : 0;
}

bool SpooledQueue::keepsWhatIsLeft() const {
  std::lock_guard lock(mu_);
  return spool_ != nullptr;
}

uint64_t SpooledQueue::memoryOnlyWaiting() const {
  std::lock_guard lock(mu_);
  return memoryOnlyRecords_;
}

bool SpooledQueue::spilled() const {
  std::lock_guard lock(mu_);
  return spilled_;
}

}  // namespace qcla::spool
