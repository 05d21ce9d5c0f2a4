// RecordAssembler: turns the bytes read from one file into records.
//
// Bytes are split at "\n"; each line is trimmed of Unicode white space and
// an empty line yields nothing. Without a pattern every line is a record.
// With a start-of-record pattern (RE2 syntax, matched anywhere in the
// trimmed line) a line that matches begins a new group and every other
// non-empty line joins the current group; a group is one record, its lines
// joined by "\n". An invalid pattern matches nothing.
//
// Records never depend on how the bytes were cut into reads:
//  - the piece after the last "\n" is kept and completed by later bytes;
//    it becomes a line of its own only through FlushPartial;
//  - a group stays open across reads until the next matching line or
//    FlushGroup.
// The owner decides when to flush (re-open, truncation, end, quiet time).
//
// Every record also says where a restart must read again so that nothing
// after it is lost or repeated: resumeOffset(), the file offset after the
// last record made ready. A kept partial line or an open group is not
// covered by it, so reading again from there rebuilds them.
//
// Memory is bounded: a line longer than `maxRecord` bytes is cut into
// records of at most `maxRecord` bytes, each cut on a character boundary
// (never inside a UTF-8 sequence); a group that a line would take past
// `maxRecord` is emitted before that line, which then opens the next one.
// A record must fit the outbound queue, and a file without line feeds must
// not grow the agent without limit. Every cut is logged at WARNING with
// the source's name.
//
// Thread-safety: none; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/record_limit.h"

namespace re2 {
class RE2;
}

namespace qcla::tail {

class RecordAssembler {
 public:
  static constexpr size_t kDefaultMaxRecord = kMaxMessageBytes;

  // `source` names the file in the WARNING line of a cut.
  explicit RecordAssembler(std::string_view regExpr, size_t maxRecord = kDefaultMaxRecord,
                           std::string source = {});
  ~RecordAssembler();
  RecordAssembler(const RecordAssembler&) = delete;
  RecordAssembler& operator=(const RecordAssembler&) = delete;

  // The bytes fed next start at file offset `at` (a seek, a truncation, a
  // new file). REQUIRES: nothing kept (FlushAll first).
  void Restart(uint64_t at);
  // Adds bytes read from the file. Returns how many were taken: all of
  // them, unless the ready records reach the offer bound (see
  // SetOfferBound) at a line's end before the last byte; the rest is for
  // a later Feed, once the ready records were taken.
  size_t Feed(std::string_view bytes);
  // Ready records count their size plus `perRecord` bytes (what the queue
  // counts besides the text); Feed stops at the line that takes them to
  // `bound`. So one offer holds at most `bound` bytes plus one record.
  void SetOfferBound(size_t bound, size_t perRecord) {
    offerBound_ = bound;
    perRecord_ = perRecord;
  }
  // The owner took every ready record (and cleared ready()).
  void ReadyTaken() { readyBytes_ = 0; }
  // The kept piece after the last "\n", if any, becomes a line on its own.
  void FlushPartial();
  // The open group, if any, becomes a record.
  void FlushGroup();
  // Both, in that order: nothing read stays behind.
  void FlushAll() {
    FlushPartial();
    FlushGroup();
  }

  bool hasPartial() const { return !partial_.empty(); }
  bool hasGroup() const { return !group_.empty(); }

  // Finished records in order; the owner pops them once taken.
  std::deque<std::string>& ready() { return ready_; }
  // The file offset right after the bytes of the last record made ready;
  // valid once `made()` is above zero.
  uint64_t resumeOffset() const { return resume_; }
  // Records made ready so far (a counter, never decreases).
  uint64_t made() const { return made_; }

 private:
  // One raw line spanning file offsets [start, end) (end includes its
  // line feed, when it had one).
  void Line(std::string_view raw, uint64_t start, uint64_t end);
  void FlushPartialTo(uint64_t end);
  void FlushGroupAt(uint64_t resume);
  void Emit(std::string record, uint64_t resume);
  // Cuts records off `partial` while it is over the bound; `complete`: no
  // more bytes of this line will come.
  void CutLongPartial(bool complete);

  std::unique_ptr<re2::RE2> pattern_;  // null: one record per line
  size_t maxRecord_;
  std::string source_;
  std::string partial_;
  std::string group_;
  std::deque<std::string> ready_;
  uint64_t fed_ = 0;           // file offset after the last byte fed
  uint64_t partialStart_ = 0;  // file offset of partial's first byte
  uint64_t groupEnd_ = 0;      // file offset after the group's last line
  uint64_t resume_ = 0;
  uint64_t made_ = 0;
  size_t offerBound_ = SIZE_MAX;
  size_t perRecord_ = 0;
  size_t readyBytes_ = 0;  // of ready_, as the offer bound counts them
};

}  // namespace qcla::tail
