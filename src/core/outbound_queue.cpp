#include "core/outbound_queue.h"

#include <fmt/format.h>

#include <utility>

#include "core/check.h"

namespace qcla {

OutboundQueue::OutboundQueue(size_t maxBytes) : maxBytes_(maxBytes) { QCLA_DCHECK(maxBytes > 0); }

// A record larger than the whole bound is still let in when nothing else is
// waiting; otherwise it could never be queued at all.
bool OutboundQueue::Fits(size_t bytes) const {
  return waitingBytes_ == 0 || waitingBytes_ + bytes <= maxBytes_;
}

namespace {
// How often an appender waiting for room looks again at the notice, so
// that a "full" held back by the once-a-minute limit is still given while
// the queue stays full.
constexpr auto kFullRecheck = std::chrono::seconds(1);
}  // namespace

void OutboundQueue::OnFullness(FullnessReport report) {
  std::lock_guard lock(mu);
  report_ = std::move(report);
}

void OutboundQueue::NoteFull() {
  auto now = FullnessNotice::Clock::now();
  if (!report_ || !notice_.Full(now)) return;
  report_(true, WaitingSources::QueueFullText(waitingBytes_, maxBytes_, waiting_.FullText(now)));
}

void OutboundQueue::NoteWentIn(SourceKind kind, const SourcePosition* position) {
  auto room = waiting_.RoomAfter(kind, position, notice_);
  if (room && report_) report_(false, fmt::format("The queue has room again: {}", *room));
}

void OutboundQueue::Push(LogMessage message, size_t bytes) {
  bool wasBelowHalf = waitingBytes_ * 2 < maxBytes_;
  if (logMessages.empty() || logMessages.back().size() == kBlockRecords) {
    logMessages.emplace_back().reserve(kBlockRecords);
  }
  logMessages.back().push_back(std::move(message));
  ++queued_;
  waitingBytes_ += bytes;
  if (wasBelowHalf && waitingBytes_ * 2 >= maxBytes_) flushCv_.notify_all();
}

bool OutboundQueue::Append(LogMessage message) {
  size_t bytes = message.ByteSize();
  std::unique_lock lock(mu);
  if (!Fits(bytes) && !finished_) {
    // A waiting appender is a reason to flush now, whatever the fill: a
    // record larger than the free half would otherwise wait for the period.
    ++roomWaiters_;
    const SourceKind kind = message.Source;
    waiting_.BeginWait(kind);
    flushCv_.notify_all();
    NoteFull();
    while (!roomCv_.wait_for(lock, kFullRecheck, [&] { return finished_ || Fits(bytes); })) {
      NoteFull();
    }
    waiting_.EndWait(kind);
    --roomWaiters_;
  }
  if (!Fits(bytes)) {
    ++refused_;
    return false;
  }
  const SourceKind kind = message.Source;
  Push(std::move(message), bytes);
  NoteWentIn(kind, nullptr);
  return true;
}

bool OutboundQueue::TryAppend(LogMessage&& message) {
  size_t bytes = message.ByteSize();
  std::lock_guard lock(mu);
  if (!Fits(bytes)) {
    waiting_.Refused(message.Source);
    NoteFull();
    return false;
  }
  const SourceKind kind = message.Source;
  Push(std::move(message), bytes);
  NoteWentIn(kind, nullptr);
  return true;
}

RecordSink::Admission OutboundQueue::AppendBatch(std::vector<LogMessage>& records,
                                                 const SourcePosition* position, bool wait) {
  if (wait) {
    // One at a time: a chunk may be larger than the free room, or than the
    // whole bound. A refusal after the final flush gives up the rest too.
    for (size_t i = 0; i < records.size(); ++i) {
      if (!Append(std::move(records[i]))) {
        std::lock_guard lock(mu);
        refused_ += records.size() - i - 1;
        records.clear();
        return Admission::kClosed;
      }
    }
    records.clear();
    // A followed file refused before, and now waiting while the agent
    // stops, is held back no more.
    if (position) {
      std::lock_guard lock(mu);
      NoteWentIn(SourceKind::kFile, position);
    }
    return Admission::kAccepted;
  }
  size_t bytes = 0;
  for (const LogMessage& m : records) bytes += m.ByteSize();
  const SourceKind kind =
      WaitingSources::KindOf(records.empty() ? nullptr : &records[0], position);
  std::lock_guard lock(mu);
  if (!Fits(bytes)) {
    if (std::string key = WaitingSources::RetryKey(position); key.empty()) {
      waiting_.Refused(kind);
    } else {
      waiting_.Retrying(kind, std::move(key), FullnessNotice::Clock::now());
    }
    NoteFull();
    return Admission::kFull;
  }
  for (LogMessage& m : records) {
    size_t b = m.ByteSize();
    Push(std::move(m), b);
  }
  records.clear();
  NoteWentIn(kind, position);
  return Admission::kAccepted;
}

bool OutboundQueue::closing() const {
  std::lock_guard lock(mu);
  return stopped;
}

bool OutboundQueue::Stop() {
  std::lock_guard lock(mu);
  if (stopped) return false;
  stopped = true;
  return true;
}

void OutboundQueue::Finish() {
  std::lock_guard lock(mu);
  finished_ = true;
  roomCv_.notify_all();
}

size_t OutboundQueue::refusedAfterFinish() const {
  std::lock_guard lock(mu);
  return refused_;
}

std::vector<RecordBlock> OutboundQueue::TakeBlocks() {
  std::vector<RecordBlock> taken;
  std::lock_guard lock(mu);
  taken.swap(logMessages);
  queued_ = 0;
  return taken;
}

void OutboundQueue::Release(size_t bytes) {
  std::lock_guard lock(mu);
  waitingBytes_ = bytes > waitingBytes_ ? 0 : waitingBytes_ - bytes;
  roomCv_.notify_all();
}

bool OutboundQueue::WaitForFlush(std::stop_token stop,
                                 std::chrono::steady_clock::time_point deadline, bool early) {
  std::unique_lock lock(mu);
  auto halfFull = [&] {
    return early && (flushRequested_ ||
                     (queued_ > 0 && (waitingBytes_ * 2 >= maxBytes_ || roomWaiters_ > 0)));
  };
  flushCv_.wait_until(lock, stop, deadline, halfFull);
  bool woken = halfFull();
  flushRequested_ = false;  // the flush that follows serves the request
  return woken;
}

void OutboundQueue::RequestFlush() {
  std::lock_guard lock(mu);
  flushRequested_ = true;
  flushCv_.notify_all();
}

size_t OutboundQueue::waitingBytes() const {
  std::lock_guard lock(mu);
  return waitingBytes_;
}

size_t OutboundQueue::size() const {
  std::lock_guard lock(mu);
  return queued_;
}

}  // namespace qcla
