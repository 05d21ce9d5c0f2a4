// Follower: turns one growing log file into a stream of records, following
// the path through truncation, rotation (rename + create) and re-creation.
//
// It is a passive state machine. Its driver (the tail worker on the files
// loop) feeds it events - notifications from the file's watch, the end of a
// timer, a close request - and calls Advance, which does the work that is
// due and offers finished records to a RecordOut. The follower never sleeps,
// never blocks and reads the time only from the `now` it is given, so its
// logic is tested without threads or real time.
//
// Behaviour in short:
//  - Starts at Offset/Whence (a standard seek); or, given `first` (the
//    file the path named before a rotation), reads that one from Offset
//    to its end, then the path's file from byte 0; reads to the end of the file
//    in chunks, at most `readBudget` bytes per Advance so that one busy file
//    cannot starve the others (Advance then answers kMoreWork).
//  - Records: see RecordAssembler. A kept partial line is emitted on its own
//    on re-open, truncation, end, or after a whole poll period without
//    growing; an open group after `groupWait` without new data.
//  - A write or attribute-change notification checks the open file: a size
//    below the read position is a truncation (read again from byte 0). A
//    run of NUL bytes at the head after a truncation (the gap a writer that
//    does not append leaves) is skipped, with one WARNING saying how many
//    bytes; NULs after the first other byte are content.
//  - Any other notification (create, remove, rename, several kinds, none)
//    ends the follower normally when Reopen is false, once the open file is
//    read to its end; otherwise it re-opens:
//    the watch is removed, after `reopenDelay` the old file is read to its
//    end, then the path is opened again and read from byte 0. If the path
//    names the very file already open, reading simply goes on where it was.
//    If nothing can be opened, the follower ends with the open error; only
//    a lack of descriptors (EMFILE, ENFILE) is temporary: the old file is
//    kept and the next check tries again. Only regular files are opened.
//  - Every `pollPeriod` the open file and the path are compared by device
//    and inode; a difference (or a missing file) re-opens as above.
//  - The records ready after each read chunk are offered together, with
//    the position right after the last of them: the file's identity and
//    the offset after the record's last byte. A kept partial line or an
//    open group lies past it, so resuming there rebuilds them. A chunk
//    whose records would exceed `offerBytes` is offered in pieces, each
//    with its own position; the rest is read again after the offer.
//  - A refused offer holds reading back, not watching: notifications and
//    polls are still looked at, so a truncation or replacement during a
//    long wait for room is noticed when it happens.
//  - Close reads the open file to the end it has then (also a file deleted
//    or replaced, in its re-open wait) and ends normally; every record read
//    is still offered. While `first` or a generation after it is read, the
//    rest of them and the path's file are read too, each to the end it has
//    when opened.
//  - Any other failure ends it with the error ("OP PATH: message").
//
// Thread-safety: none. One driver thread; the FileSystem and Host are used
// only from inside the calls below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/source_position.h"
#include "sys/file_system.h"
#include "sources/tail/record_assembler.h"

namespace qcla::tail {

using sys::File;
using sys::FileStatus;
using sys::FileSystem;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Where the follower starts and whether it follows a replaced file.
struct FollowerConfig {
  int64_t Offset = 0;
  int Whence = 0;  // 0 start, 1 current, 2 end of the file (as lseek)
  bool Reopen = false;
  // When set: the file the path named before it was rotated, read first
  // from Offset (Whence is then ignored) to its end.
  std::string first{};
  // With `first`: the path's later files that were rotated too, read whole
  // after `first`, in this order, before the path's file. One that cannot
  // be opened any more is passed over.
  std::vector<std::string> then{};
};

// Where a restart resumes after the records of one offer.
struct ReadPosition {
  FileIdentity file;
  uint64_t offset = 0;
};

// Periods and sizes; the agent uses the defaults, tests shorten them.
struct Timing {
  std::chrono::milliseconds pollPeriod{10000};
  std::chrono::milliseconds reopenDelay{2000};
  std::chrono::milliseconds groupWait{2000};
  size_t readBudget = kMaxMessageBytes;  // bytes per Advance; also the largest record
  size_t chunkSize = 64 << 10;  // bytes per read call
  // The most bytes one offer holds (plus one record), each record counted
  // as its text plus `recordOverhead`: the sink's bound, so that a chunk of
  // short lines is handed over in pieces that fit.
  size_t offerBytes = SIZE_MAX;
  size_t recordOverhead = 0;
};

// Takes the follower's records.
class RecordOut {
 public:
  virtual ~RecordOut() = default;
  // Offers the records read so far (at least one), in file order, each
  // with white space trimmed from both ends of every line and never empty,
  // and the position after the last of them. Returns true when all were
  // taken (the callee may move from them); false when none can be taken
  // now: the follower keeps them and offers them again on the next
  // Advance, reading nothing meanwhile.
  virtual bool Offer(std::deque<std::string>& records, const ReadPosition& after) = 0;
};

// The follower's watch on its path, kept by the driver.
class Host {
 public:
  virtual ~Host() = default;
  // Watches the path (kFollowMask); a failure is ignored: the poll remains.
  // Called again at every poll: nothing to do when the watch is in place.
  virtual void Watch() = 0;
  // Removes the watch, if any.
  virtual void Unwatch() = 0;
};

class Follower {
 public:
  enum class Step {
    kIdle,      // nothing to do before deadline() or a new event
    kMoreWork,  // the read budget is spent: call Advance again soon
    kBlocked,   // a record was refused: offer again later
    kEnded,     // the follower has ended; see Err
  };

  // Opens `filename`. Fails with the open error; then nothing exists.
  [[nodiscard]] static Result<std::unique_ptr<Follower>> New(FileSystem& fs, Host& host,
                                                             std::string filename,
                                                             std::string regExpr,
                                                             FollowerConfig config, TimePoint now,
                                                             Timing timing = {});
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // A notification (NotificationKind bits) that passed the watch's filter.
  void OnNotification(unsigned kind);
  // Events may have been lost: compare file and path now, as a poll does.
  void OnOverflow();
  // The watch cannot deliver notifications any more (reading the inotify
  // instance failed): the follower ends with `e` at the next Advance.
  void OnError(Error e);
  // Asks the follower to end. Never waits; the next Advances read the open
  // file to its end, offer the records (the driver decides what to do with
  // them) and end. With `keepUnfinished` a kept partial line and an open
  // group are not made records: the position offered last lies before
  // them, so a restart that resumes there reads them whole.
  void Close(bool keepUnfinished = false);
  // While closing: read no more, end with the records already read (the
  // driver's sink takes nothing any more).
  void StopReading() { stopReading_ = true; }

  // Takes the start position now (the seek, then the watch), so that every
  // byte written from here on is read; the first Advance does it otherwise.
  // A seek that fails ends the follower at that Advance.
  void Begin(TimePoint now);

  // Does what is due at `now`. See Step.
  Step Advance(TimePoint now, RecordOut& out);

  // When Advance should run next without a new event (valid after kIdle).
  TimePoint deadline() const;

  // Bytes of the open file past the read position (its size now minus
  // the position); 0 when no file is open or its size cannot be had.
  uint64_t LagBytes();

  // The offset of the open (or last) file read up to.
  int64_t readOffset() const { return offset_; }

  bool ended() const { return state_ == State::kEnded; }
  // The error that ended the follower; ok() for a normal end.
  const Error& Err() const { return err_; }
  const std::string& filename() const { return filename_; }
  // The file read last (device and inode as when it was opened), also
  // after the follower has ended.
  const FileStatus& lastFile() const { return identity_; }
  // The identity of the open file (device, inode, a checksum of its head).
  const FileIdentity& fileIdentity() const { return fileId_; }
  // Where a restart resumes to lose and repeat nothing: the position after
  // the last record made, or where reading started while none was made.
  const ReadPosition& resumePosition() const { return readyAt_; }

 private:
  enum class State {
    kStarting,       // the start position is not taken yet
    kFollowing,      // reading the path's file as it grows, watching the path
    kReopenWait,     // the path changed: `reopenDelay` runs before the old file's last read
    // The three below read the open file to an end and differ in what
    // follows it.
    kDraining,       // then the next file: a later generation, or the path's file to follow
    kDrainingToEnd,  // the path changed and Reopen is false: then the end
    kClosing,        // up to closeEnd_, through the rest of a resume: then the end
    kEnding,         // ended: the next Advance says so
    kEnded,
  };
  // What Close asked for.
  enum class CloseRequest { kNone, kFlushAll, kKeepUnfinished };
  // Events taken between Advances and looked at while following.
  struct Noticed {
    bool check = false;     // a write or attribute change: look at the open file's size
    bool replaced = false;  // another notification: re-open, or end when Reopen is false
    bool poll = false;      // events may have been lost: compare file and path now
  };

  Follower(FileSystem& fs, Host& host, std::string filename, std::string regExpr,
           FollowerConfig config, Timing timing, std::unique_ptr<File> file, TimePoint now);
  bool OfferReady(RecordOut& out);
  // Advance's steps. Reports the end (kEnded) once the follower is ending.
  Step ReportEnd();
  // Begins the close, ends with the watch's error or takes the start
  // position, whichever is due first; false when none is.
  bool TakeRequest(TimePoint now);
  // One step of the current state, adding the bytes read to `used`. False
  // when nothing is due before deadline() or a new event.
  bool RunState(TimePoint now, size_t& used);
  bool Follow(TimePoint now, size_t& used);
  void DrainToNextFile(TimePoint now, size_t& used);
  void DrainToEnd(TimePoint now, size_t& used);
  void ReadToCloseEnd(TimePoint now, size_t& used);
  // Whether the path's change ends the follower (Reopen false).
  bool EndsOnReplace() const { return noticed_.replaced && !config_.Reopen; }
  // The checks that do not read, while a refused record holds reading back.
  void CheckWhileBlocked(TimePoint now);
  // Runs the first due of: the re-open, a notified check, the poll.
  // Returns false when none was due.
  bool RunPendingCheck(TimePoint now);
  // Reads one chunk; returns the bytes read, 0 at the end or on failure.
  size_t ReadChunk(TimePoint now);
  void Start(TimePoint now);
  void Check(TimePoint now);
  void Poll(TimePoint now);
  void Truncated();
  void BeginReopen(TimePoint now);
  void SwitchFile(TimePoint now);
  bool FlushDue(TimePoint now);
  void BeginClose();
  void Finish(Error e);
  // Takes the open file's identity (a new file, or new content at its head).
  void Identify();
  // Notes the position of records the assembler has just made ready.
  void NoteReady();
  // Drops the NULs at the head of `bytes` (just read after a truncation).
  void SkipGap(std::string_view& bytes);

  FileSystem& fs_;
  Host& host_;
  const std::string filename_;
  const FollowerConfig config_;
  const Timing timing_;
  RecordAssembler records_;
  std::unique_ptr<File> file_;
  FileStatus identity_;
  FileIdentity fileId_;
  ReadPosition readyAt_;  // after the last ready record
  uint64_t noted_ = 0;    // records_.made() when readyAt_ was last set
  int64_t offset_ = 0;
  bool first_ = false;  // reading config_.first
  bool skipNul_ = false;     // truncated, and no byte but NUL read since
  uint64_t nulSkipped_ = 0;  // ... skipped so far
  State state_ = State::kStarting;
  Error err_;

  CloseRequest close_ = CloseRequest::kNone;
  size_t nextGeneration_ = 0;  // in config_.then
  int64_t closeEnd_ = 0;      // kClosing reads the open file up to here
  bool stopReading_ = false;
  Error watchError_;
  Noticed noticed_;
  bool needRead_ = true;
  TimePoint pollAt_;
  TimePoint reopenAt_;
  TimePoint lastData_;     // last read that returned bytes
  TimePoint partialGrew_;  // last time the kept partial line grew
};

}  // namespace qcla::tail
