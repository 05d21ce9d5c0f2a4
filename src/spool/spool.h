// Spool: the disk spool under the data directory. Every record a source
// accepts is appended here before it counts as accepted, together with the
// source's position; delivery reads the records back in acceptance order
// and commits what the service answered 200 for; fully delivered segments
// are deleted.
//
// Durability: Append returns once its bytes were handed to the kernel in one
// write, so a killed process loses nothing it was told was appended. Sync
// (the owner calls it about once a second, and Close calls it) makes the
// appended bytes durable with fdatasync, then saves the checkpoint (the
// delivered cursor and every source's last position): a power cut loses at
// most what was appended since the last Sync, and a position is never
// durable before the records it covers, because it is written in the same
// write, after them.
//
// A start (Open) resumes: a fresh segment for new appends (the tail of the
// last one may be torn), the delivered cursor and positions from the
// checkpoint (or the progress file, when it is further on and intact), and
// the positions appended after it from the log. Damage in a
// segment or the checkpoint costs only the records it touches (one ERROR
// line each, see RecordLogReader); a damaged checkpoint means re-sending
// the spool from its start rather than losing any of it.
//
// Bounds: spoolBytes() counts the segment files' bytes; an Append that would
// take it past maxBytes (while records are waiting) answers kFull, as does
// a full disk (ENOSPC; one WARNING per episode, one INFO when room is back),
// writing nothing: the caller waits or refuses and offers the records again
// later. Delivered bytes go promptly: the segment being written is closed
// for appends (the next one starts a new segment) once it is wholly
// delivered or older than segmentAge, so that Sync can delete it; on a full
// disk Sync deletes what delivery has answered for before it writes the
// checkpoint, which needs room itself.
//
// Faults cost only what they touch: a segment file that cannot be read is
// skipped with one ERROR naming it and its records; a start reports every
// segment the checkpoint knows of that is gone or shorter than written
// (one ERROR each, with the records lost) and a file whose name is not a
// segment number in range, and counts only the records still there.
//
// Saved positions of files that are gone from their path, and found under
// no other name in the same directory, are dropped after forgetAfter, so
// that short-lived files do not grow the checkpoint for ever.
//
// Thread-safety: Append, Sync, the positions, stats and Forget* may be called
// from any thread at once (sources append from the files loop, the intake
// loop and the slow-query threads). Read, Rewind, Seek and Commit belong to one
// thread at a time (the delivery thread). Appends are serialized by one
// lock held only to frame a batch (a copy with headers; the records were
// encoded and checksummed before) and to write it; fdatasync runs outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fullness_notice.h"
#include "core/log_message.h"
#include "spool/checkpoint.h"
#include "spool/cursor.h"
#include "spool/data_directory.h"
#include "spool/record_framer.h"
#include "spool/record_log_reader.h"
#include "spool/source_position.h"
#include "sys/fd.h"

namespace qcla::spool {

struct SpoolOptions {
  std::string directory;
  uint64_t maxBytes = 1073741824;
  // A segment's size before the next one starts. Capped at a quarter of
  // maxBytes, so that a delivered segment still waiting for its last
  // records holds back at most that much of the bound.
  uint64_t segmentBytes = 64u << 20;
  // A segment this old takes no more appends, so that it can be deleted
  // once delivered.
  std::chrono::milliseconds segmentAge{std::chrono::seconds(60)};
  // How long the saved position of a file that is gone stays.
  std::chrono::milliseconds forgetAfter{std::chrono::seconds(60)};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Records of one append, encoded and checksummed by the source's own thread
// before the spool's lock is taken.
class SpoolBatch {
 public:
  void Add(const LogMessage& m);
  // The source's position after these records; one per batch (a later call
  // replaces it). It is written after the records, in the same write.
  void SetPosition(const SourcePosition& p);
  // Another position after the records, beside the one set (positions of
  // several sources, carried over from a run without the spool).
  void AddPosition(const SourcePosition& p);
  size_t messages() const { return messages_.records(); }
  bool empty() const { return messages_.empty() && position_.empty(); }
  void Clear();

 private:
  friend class Spool;
  PayloadBuffer messages_;
  PayloadBuffer position_;
  std::optional<SourcePosition> positionValue_;
  std::vector<SourcePosition> morePositions_;  // AddPosition's, after the first
};

enum class AppendStatus { kAppended, kFull };

struct AppendResult {
  AppendStatus status = AppendStatus::kAppended;
  Cursor end;  // after the batch's last record (kAppended only)
  // With more than one message: the offset in end.segment after each of
  // them, so that delivery can commit part of the batch.
  std::vector<uint64_t> messageEnds;
};

// Records read back for delivery.
struct SpooledBatch {
  std::vector<LogMessage> messages;
  Cursor end;  // after the last record read: commit it once they are delivered
};

struct SpoolStats {
  uint64_t spoolBytes = 0;      // bytes of the segment files
  uint64_t recordsWaiting = 0;  // appended and not yet committed
  uint64_t segments = 0;
  uint64_t writes = 0;        // write calls that appended
  uint64_t bytesWritten = 0;  // bytes they wrote (headers and block tails included)
  uint64_t syncs = 0;         // fdatasync and fsync calls
  uint64_t damaged = 0;       // damaged stretches the reader skipped
};

class Spool {
 public:
  static constexpr std::string_view kSegmentSuffix = ".seg";
  static constexpr size_t kSegmentDigits = 20;

  // Opens (creating if needed) the spool in options.directory. An error
  // (the directory cannot be created, locked or written) names the path and
  // the reason; the caller then runs memory-only. Only a refusal of another
  // user's directory (kUntrusted, see DataDirectory) stays: the others may
  // pass when tried again later.
  // REQUIRES: options.maxBytes > 0.
  static Result<std::unique_ptr<Spool>> Open(const SpoolOptions& options);
  // Releases the files and the lock without syncing (as a crash would);
  // call Close first for an orderly stop.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends the batch in one write. kFull writes nothing. An error (other
  // than a full disk) writes nothing either, as far as the kernel lets it.
  Result<AppendResult> Append(const SpoolBatch& batch);

  // Makes the appended bytes durable, saves the checkpoint if anything
  // changed, and deletes fully delivered segments. Call about once a second.
  Status Sync();
  // Writes the delivered progress now (the progress file, in place, one
  // small write; not synced): delivery calls it after a commit, so that a
  // kill -9 in the second before the next Sync does not send what was just
  // delivered again. Sync makes it durable in the checkpoint. Delivery
  // thread only.
  Status SaveProgress();
  // Sync, then refuses further appends.
  Status Close();

  // Reads up to `maxRecords` messages after the read cursor (at first the
  // delivered cursor), skipping positions and damage; fewer (or none) when
  // the reader reaches what was appended so far.
  Result<SpooledBatch> Read(size_t maxRecords);
  // Moves the read cursor back to the delivered cursor: what was read and
  // not committed is read again.
  void Rewind();
  // Moves the read cursor to `at`, the end of a batch that Append or Read
  // returned (records before it were taken from memory instead).
  void Seek(const Cursor& at);
  // The records up to `end` (which held `records` messages since the last
  // commit) are delivered. Saved by the next Sync. A commit at the end of
  // everything appended leaves no record waiting (records lost to damage
  // included).
  void Commit(const Cursor& end, uint64_t records);
  Cursor delivered() const;

  // The last saved position of every source.
  PositionTable Positions() const;
  // Drops the position of a file gone for good (saved by the next Sync).
  void ForgetFilePosition(const std::string& stream, const std::string& path);
  void ForgetSlowQueryBound(const std::string& host);

  SpoolStats stats() const;
  uint64_t spoolBytes() const;
  uint64_t recordsWaiting() const;
  const std::string& directory() const { return dir_.path(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Segment {
    std::shared_ptr<sys::Fd> fd;  // held while writing, until synced
    uint64_t bytes = 0;
    uint64_t records = 0;  // messages in it
    Clock::time_point started{};
  };

  Spool(DataDirectory dir, const SpoolOptions& options);
  // A start, in these steps: the checkpoint and progress read back, the
  // segment files listed, the log after the checkpoint scanned, the
  // delivered cursor taken, segments gone or short reported, and the first
  // checkpoint of this run saved.
  Status Recover();
  // The saved checkpoint (kept as saved_); an empty one when there is none
  // or it does not parse (reported: everything is delivered again).
  Result<Checkpoint> ReadCheckpoint();
  // The progress record, none when missing or unparsable (reported), and
  // progress_ opened for writing it in place.
  Result<std::optional<Progress>> ReadProgress();
  // Lists the segment files into segments_; names that are not segment
  // numbers in range are reported, and files that are no segment (a
  // directory in a segment's place) are kept in `unusable` with the
  // reason. Returns the highest number in use.
  Result<uint64_t> ListSegments(std::map<uint64_t, std::string>& unusable);
  // Reports the segments `cp` knows of that are gone or cut short, and
  // takes their lost records off the waiting count.
  void CheckExtents(const Checkpoint& cp, const std::map<uint64_t, std::string>& unusable);
  // Picks up, from the records written after `cp`, the positions appended
  // since and the count of records; damage, and a segment that cannot be
  // read, are left for the delivery reader to report.
  void ScanAfterCheckpoint(const Checkpoint& cp);
  // The delivered cursor and count: `cp`'s, or `progress`'s when it is
  // further on and points at bytes still there.
  void TakeDelivered(const Checkpoint& cp, const std::optional<Progress>& progress);
  // Appends go to a new segment after `last`, the highest in use; saves the
  // checkpoint (a full disk is reported, not an error).
  Status StartWriting(uint64_t last);
  // Reports segment `seq` as unreadable from `offset` on and moves the read
  // cursor past it.
  void SkipSegment(uint64_t seq, uint64_t offset, const Error& why);
  // Closes the segment being written for appends when it is wholly
  // delivered or old. REQUIRES: mu_ held.
  void RotateIfDone(Clock::time_point now);
  // Drops the positions of files gone for forgetAfter. REQUIRES: syncMu_ held.
  void ForgetGone(Clock::time_point now);
  std::string SegmentPath(uint64_t seq) const;
  // Starts segment `seq` for appends; kFull when the disk is full.
  // REQUIRES: mu_ held.
  Result<AppendStatus> StartSegment(uint64_t seq);
  // Writes framed_ (`records` messages) at the end of the current segment;
  // kFull when the disk is full. REQUIRES: mu_ held.
  Result<AppendStatus> WriteFramed(uint64_t records);
  Checkpoint Snapshot() const;  // REQUIRES: mu_ held
  uint64_t waiting() const;     // REQUIRES: mu_ held
  // The readable end of segment `seq` and whether it is final; none when
  // it was deleted.
  std::optional<std::pair<uint64_t, bool>> ReadLimit(uint64_t seq) const;
  // The first segment at or after `seq`, if any.
  std::optional<uint64_t> SegmentFrom(uint64_t seq) const;
  // Deletes the segments `saved` shows delivered; returns how many.
  size_t DeleteDelivered(const Checkpoint& saved);

  DataDirectory dir_;
  const uint64_t maxBytes_;
  const uint64_t segmentBytes_;
  const std::chrono::milliseconds segmentAge_;
  const std::chrono::milliseconds forgetAfter_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;  // everything below up to the reader's state
  std::map<uint64_t, Segment> segments_;
  uint64_t writing_ = 0;                            // the segment appends go to
  std::string framed_;                              // reused framing buffer
  std::vector<std::shared_ptr<sys::Fd>> unsynced_;  // sealed, not yet synced
  uint64_t spoolBytes_ = 0;
  uint64_t appended_ = 0;
  Cursor delivered_;
  uint64_t deliveredRecords_ = 0;
  PositionTable positions_;
  bool rotateNext_ = false;  // the next append starts a new segment
  bool changed_ = false;     // appends, commits or forgotten positions since the last Sync
  bool appendedSinceSync_ = false;
  bool dirChanged_ = false;  // segments created since the last Sync
  bool diskFull_ = false;    // the last append found the disk full
  FullnessNotice diskFullNotice_;
  bool closed_ = false;
  uint64_t writes_ = 0;
  uint64_t bytesWritten_ = 0;

  sys::Fd progress_;  // the progress file, open for writing in place
  std::mutex syncMu_;                // one Sync at a time
  std::optional<Checkpoint> saved_;  // as last written; guarded by syncMu_
  // Files found gone, since when; guarded by syncMu_.
  std::map<std::pair<std::string, std::string>, Clock::time_point> missingSince_;
  Clock::time_point nextForget_{};  // guarded by syncMu_
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> damaged_{0};

  // The reader's state: the delivery thread's alone.
  Cursor readCursor_;
  std::optional<RecordLogReader> reader_;
  uint64_t readerSegment_ = 0;
  uint64_t readerDamaged_ = 0;  // damaged() of reader_ already counted
};

}  // namespace qcla::spool
