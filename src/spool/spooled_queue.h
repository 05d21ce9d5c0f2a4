// SpooledQueue: the sink every source appends to when the agent has a
// usable data directory, and what the delivery loop takes from (spool/README.md,
// "How the agent is to use it").
//
// Every append goes to the spool first (one write per batch, with the
// source's position); the records are then also kept in memory, while
// memory has room, so that delivery normally never reads the disk. Once
// memory is full the queue is "spilled": records go to the spool only, and
// delivery, after taking what memory still holds, reads the spool from
// there until it catches up with the appends, then memory takes over again.
// Memory and spool stay in one order because a batch is appended to both
// under one lock.
//
// Delivery takes at most the records it asks for, cut anywhere, even inside
// an append batch (a read chunk can hold thousands of records): each take
// ends at a cursor of its own, so each request's records are committed on
// their own and a crash re-sends only the takes not yet committed. Takes
// are committed in the order they were taken. The records taken and not
// yet committed (the requests in flight, and those kept for a retry) count
// against the memory bound with the records held in memory.
//
// Stopping follows the outbound queue: Stop marks the queue closing while
// appends still go in (sources queue what they read before they stop);
// Finish, once delivery's final flush is over, makes appenders waiting for
// a full spool give up. Finish comes only after every source stopped, so
// once stopping an appender waits for room at most kStopWait: a source
// stopping never waits on it (what it gives up was never accepted, and
// its position was not saved either).
//
// Without a spool at first: a data directory that cannot be used yet (held
// by another agent, not creatable, its disk full) leaves the queue in
// memory only, bounded by the memory bound alone, while the sources'
// positions are kept in memory, and so is a copy of every take delivery
// has not answered for yet (counted against the bound too). TakeUp
// attaches the spool once it opens: those takes, the records memory holds,
// and then the kept positions go to it in one write, in their order, and
// every later append goes to it. Delivery sees no switch: the takes it
// holds commit the cursors they got in the spool, the moved records come
// next, then the new ones. When an earlier run left records in the spool,
// they come first there, so the takes delivery holds cannot be committed
// after them: TakeUp then waits until those are answered (kLater), and no
// new take starts from memory meanwhile.
//
// Thread-safety: the appends, closing, Stop, Finish and TakeUp from any
// thread; Take and Delivered from one thread (the delivery thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/fullness_notice.h"
#include "core/outbound_queue.h"
#include "core/waiting_sources.h"
#include "spool/spool.h"

namespace qcla::spool {

class SpooledQueue final : public RecordSink {
 public:
  // How long a waiting appender sleeps before trying a full spool again
  // (room comes back when Sync deletes delivered segments).
  static constexpr std::chrono::milliseconds kFullRetry{100};
  static constexpr std::chrono::milliseconds kStopWait{2000};

  // REQUIRES: `spool` outlives the queue; maxMemoryBytes > 0.
  SpooledQueue(Spool& spool, size_t maxMemoryBytes,
               std::chrono::milliseconds stopWait = kStopWait);
  // Memory only until TakeUp; `directory` names the spool in log lines.
  // REQUIRES: maxMemoryBytes > 0.
  SpooledQueue(std::string directory, size_t maxMemoryBytes,
               std::chrono::milliseconds stopWait = kStopWait);

  // Attaches `spool` to a queue without one: appends the takes not yet
  // delivered, the records held in memory and the positions kept since the
  // start, in one write, and sends every later append to it (kTakenUp,
  // with the records moved). kLater: records an earlier run left in the
  // spool come first and delivery holds takes: call again once they are
  // answered (the next second); no take starts from memory meanwhile.
  // kRefused: the queue is stopping or has a spool, or the spool has no
  // room; the queue goes on as it was, as does an error.
  // REQUIRES: `spool` outlives the queue.
  enum class TakeUpStatus { kTakenUp, kLater, kRefused };
  struct TakeUpResult {
    TakeUpStatus status = TakeUpStatus::kRefused;
    size_t moved = 0;
  };
  Result<TakeUpResult> TakeUp(Spool& spool);
  // Whether records not yet delivered are kept on disk (a spool is
  // attached): a stop may then leave them for the next start.
  bool keepsWhatIsLeft() const;
  // Records accepted without a spool and not yet delivered (taken ones
  // included): once delivery has stopped, those are lost with the process.
  uint64_t memoryOnlyWaiting() const;

  // RecordSink: one record without a position. A spool error (other than
  // full) is counted and answered false: nothing was accepted.
  bool Append(LogMessage message) override;
  bool TryAppend(LogMessage&& message) override;
  bool closing() const override;
  // One write to the spool: the records, then the position. A spool error
  // (other than full) is counted and answered kFull: nothing was accepted.
  Admission AppendBatch(std::vector<LogMessage>& records, const SourcePosition* position,
                        bool wait) override;

  enum class Outcome { kAccepted, kFull, kStopping };
  // Appends `records` and, after them, `position`, in one write. With
  // `wait`, a full spool is waited out (until Finish: kStopping); without, it
  // answers kFull at once. An error is the spool's (nothing was accepted).
  // `records` is left as it was unless accepted; once accepted, what is
  // left in it is the caller's to free (off the queue's lock).
  Result<Outcome> AppendBatchOrError(std::vector<LogMessage>& records,
                                     const std::optional<SourcePosition>& position, bool wait);

  // Marks the queue closing; appends go on. Returns false when already
  // stopping.
  bool Stop();
  // Wakes appenders waiting for a full spool; they, and every later append
  // that finds it full, give up (as they do kStopWait after Stop).
  void Finish();
  // Records given up so (never written: lost with the stop).
  size_t refusedAfterFinish() const;

  // The next records in acceptance order, at most `maxRecords` of them
  // (fewer once it caught up with the appends), and the cursor to commit
  // once they are delivered. REQUIRES: maxRecords > 0.
  struct Taken {
    std::vector<LogMessage> records;
    Cursor end;
    size_t bytes = 0;  // ByteSize of the records, held until Delivered
    // Taken before a spool was attached: commits the cursor TakeUp gave
    // it, or nothing.
    bool memoryOnly = false;
  };
  Result<Taken> Take(size_t maxRecords);
  // `taken` was delivered (or dropped for good): its records are done and
  // its bytes no longer held. REQUIRES: every earlier take was given to
  // Delivered first. An empty `taken` that does not move the delivered
  // cursor commits nothing.
  void Delivered(const Taken& taken);

  // Spool errors the RecordSink appends met (see WriteFailed).
  uint64_t writeErrors() const { return writeErrors_.load(std::memory_order_relaxed); }

  size_t memoryBytes() const;
  // Bytes of the records taken and not yet given to Delivered.
  size_t heldBytes() const;
  bool spilled() const;
  // Records accepted and not yet delivered, taken ones included.
  uint64_t recordsWaiting() const;
  // Bytes of the spool's files; 0 without a spool.
  uint64_t spoolBytes() const;

  // Called (without the queue's lock) when the records held in memory
  // reach half of the memory bound, and when records begin to stay on disk
  // only: delivery should not wait for its period, or a burst goes to disk
  // and is read back instead of being sent from memory. Set before the
  // sources start.
  void OnFlushWanted(std::function<void()> wanted) { flushWanted_ = std::move(wanted); }

 private:
  // One append batch held in memory; its records before `next` were taken.
  struct Block {
    std::vector<LogMessage> records;
    std::vector<uint64_t> messageEnds;  // see AppendResult
    size_t next = 0;
    Cursor end;
  };

  // Keeps appended records in memory (moved from `records`) unless
  // spilled or memory is full: then they stay with the caller, who frees
  // them after letting the lock go. Returns true when delivery is wanted
  // before its period (see OnFlushWanted). REQUIRES: mu_ held.
  bool Keep(std::vector<LogMessage>& records, AppendResult& appended);
  void WantFlush(bool wanted) {
    if (wanted && flushWanted_) flushWanted_();
  }
  // Without a spool: keeps `records` (moved from) and `position` in memory
  // when there is room (a batch larger than the bound gets in when memory
  // holds nothing); false, leaving them, when there is none. `wanted` as
  // Keep returns it. REQUIRES: mu_ held, no spool.
  bool HoldInMemory(std::vector<LogMessage>& records,
                    const std::optional<SourcePosition>& position, bool& wanted);
  // One WARNING when an append finds the spool full, naming the kinds of
  // source held back, and one INFO once an append went in and none is held
  // back any more; at most a pair a minute. REQUIRES: mu_ held.
  void NoteFull();
  void NoteWentIn(SourceKind kind, const SourcePosition* position);
  // Counts a spool error of a RecordSink append. Only the first of a run
  // is logged (an ERROR): a source offers its records again and again
  // while the spool fails, and each one must not add a line. A write that
  // works ends the run.
  void WriteFailed(const Error& error);
  void WriteWorked() { writeFailing_.store(false, std::memory_order_relaxed); }
  // Moves records from memory into `out`, up to `maxRecords` in all; the
  // blocks emptied go to `spent`. REQUIRES: mu_ held.
  void TakeMemory(size_t maxRecords, Taken& out, std::vector<Block>& spent);
  // Appends what spool.Read returns to `out`; true when the reader caught
  // up (read fewer than asked).
  Result<bool> ReadSpool(size_t maxRecords, Taken& out);

  Spool* spool_;  // none until TakeUp; guarded by mu_, set once
  const std::string directory_;
  const size_t maxMemoryBytes_;
  mutable std::mutex mu_;
  std::condition_variable roomCv_;
  std::deque<Block> memory_;
  size_t memoryBytes_ = 0;
  size_t heldBytes_ = 0;  // taken, not yet delivered
  // Without a spool: the records accepted and not yet delivered, and the
  // last position of every source, written when the spool is taken up.
  uint64_t memoryOnlyRecords_ = 0;
  PositionTable keptPositions_;
  // Without a spool: a copy of each take not yet delivered, in take order.
  std::deque<std::vector<LogMessage>> outstanding_;
  size_t copiedBytes_ = 0;
  // Takes from before the spool, written to it by TakeUp: the cursor each
  // commits once delivered, in take order.
  std::deque<Cursor> movedTakes_;
  bool holdTakes_ = false;  // TakeUp waits for the takes out: none from memory
  bool spilled_ = false;
  // Delivery reads the spool (memory held nothing past the spill point).
  bool readingSpool_ = false;
  Cursor takenEnd_;  // after the last record Take gave out; the delivery thread's
  bool progressFailing_ = false;  // the delivery thread's
  size_t refused_ = 0;  // records given up after Finish
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stoppedAt_;
  const std::chrono::milliseconds stopWait_;
  bool finished_ = false;
  FullnessNotice notice_;
  WaitingSources waiting_;
  std::function<void()> flushWanted_;
  std::atomic<uint64_t> writeErrors_{0};
  std::atomic<bool> writeFailing_{false};
};

}  // namespace qcla::spool
