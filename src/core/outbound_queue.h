// The outbound queue: where every source meets the delivery loop.
//
// Sources see only RecordSink (Append, TryAppend, closing). The delivery loop
// takes the whole queue at once with TakeBlocks (a swap under the lock) and
// does its network work without holding any lock; the bytes it took stay
// counted against the bound until it calls Release, so records waiting for a
// retry still limit how much more the sources may queue.
//
// Records are held in blocks of at most kBlockRecords, one delivery batch
// each: the queue grows without ever copying what it holds, and a flush frees
// each block as soon as its batch is done, so a full queue costs the bound
// plus one partial block, not twice the bound in doubled arrays.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/fullness_notice.h"
#include "core/log_message.h"
#include "core/source_position.h"
#include "core/waiting_sources.h"

namespace qcla {

// The narrow view of the server that sources get.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Queues one record at the end, waiting while the waiting records have
  // reached the bound; also while the server stops, as delivery goes on
  // until its final flush. Returns false, queueing nothing, only when the
  // final flush is over and there is no room.
  virtual bool Append(LogMessage message) = 0;
  // Queues one record unless the bound is reached; never waits.
  // Returns whether the record was queued; a refused record is left as it
  // was, so the caller can offer it again without building it again.
  virtual bool TryAppend(LogMessage&& message) = 0;
  // True once the server has begun to stop.
  virtual bool closing() const = 0;

  enum class Admission { kAccepted, kFull, kClosed };
  // Queues `records` and, after them, the source's `position` (when given)
  // as one unit, so that a restart resumes right after the last of them:
  // one read chunk, one intake post, one slow-query window. With `wait`,
  // waits for room as Append does; kClosed: the final flush is over and
  // there was no room, so the records not queued are given up (counted as
  // Append counts them). Without `wait`, kFull at once when there is no
  // room, and `records` is left as it was, to be offered again. Once
  // accepted, what `records` still holds is no longer wanted.
  virtual Admission AppendBatch(std::vector<LogMessage>& records,
                                const SourcePosition* position, bool wait) = 0;
};

// Consecutive records of the queue, in queue order.
using RecordBlock = std::vector<LogMessage>;

class OutboundQueue final : public RecordSink {
 public:
  static constexpr size_t kDefaultMaxBytes = 16777216;
  // Records per block: the delivery loop's batch size.
  static constexpr size_t kBlockRecords = 500;

  // REQUIRES: maxBytes > 0.
  explicit OutboundQueue(size_t maxBytes = kDefaultMaxBytes);

  bool Append(LogMessage message) override;
  bool TryAppend(LogMessage&& message) override;
  bool closing() const override;
  // Held in memory only, so the position is not kept. Waiting, the records
  // go in one at a time as room opens (a chunk larger than the bound still
  // gets in); not waiting, all of them or none.
  Admission AppendBatch(std::vector<LogMessage>& records, const SourcePosition* position,
                        bool wait) override;

  // Marks the queue as stopping. Appenders still wait for room: the
  // delivery loop keeps emptying the queue until its final flush.
  // Returns false when it was already stopping.
  bool Stop();

  // The final flush is over (or gave up): appenders waiting for room give
  // up, and every later append that finds no room fails. Each record so
  // refused is counted in refusedAfterFinish.
  void Finish();
  size_t refusedAfterFinish() const;

  // Takes every queued record, in queue order, leaving the queue empty and
  // its storage released. The records' bytes stay counted until Release.
  // Every block but the last holds kBlockRecords records.
  std::vector<RecordBlock> TakeBlocks();

  // The delivery loop is done with `bytes` worth of taken records (delivered
  // or dropped): that much room opens for the sources.
  void Release(size_t bytes);

  // Sleeps until `deadline`, until `stop` is requested, or, when `early` is
  // true, until the waiting records reach half of the bound or an appender
  // waits for room while records are queued.
  // Returns true when woken by the half bound (or by RequestFlush).
  bool WaitForFlush(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                    bool early);
  // Ends the delivery loop's next (or current) early wait at once: records
  // held elsewhere (the spool's memory) reached their own half bound.
  void RequestFlush();

  // Called when the queue becomes full (true: an append found no room) and
  // when it has room again (false: an append went in and no source is held
  // back any more), at most one pair a minute, with the line to log (the
  // server logs the first as a WARNING, the second as INFO). Each line names
  // the kinds of source it is about: those that wait, whether the intake
  // refuses posts, who goes on. Called under the queue's lock: it must
  // not use the queue. Set before the sources start.
  using FullnessReport = std::function<void(bool full, std::string_view message)>;
  void OnFullness(FullnessReport report);

  size_t maxBytes() const { return maxBytes_; }
  size_t waitingBytes() const;  // queued plus taken and not yet released
  size_t size() const;          // records in the queue now

 private:
  bool Fits(size_t bytes) const;  // REQUIRES: mu held
  void Push(LogMessage message, size_t bytes);  // REQUIRES: mu held
  void NoteFull();                               // REQUIRES: mu held
  // An append of `kind`, with `position` (may be null), went in.
  void NoteWentIn(SourceKind kind, const SourcePosition* position);  // REQUIRES: mu held

  const size_t maxBytes_;
  mutable std::mutex mu;
  std::condition_variable_any roomCv_;   // appenders waiting for room
  std::condition_variable_any flushCv_;  // the delivery loop's sleep
  std::vector<RecordBlock> logMessages;
  size_t queued_ = 0;  // records in logMessages
  size_t waitingBytes_ = 0;
  size_t roomWaiters_ = 0;  // appenders waiting in Append
  size_t refused_ = 0;      // appends refused after Finish
  bool stopped = false;
  bool finished_ = false;
  bool flushRequested_ = false;
  FullnessReport report_;
  FullnessNotice notice_;
  WaitingSources waiting_;
};

}  // namespace qcla
