/*
 * Turns bytes fed in file order into trimmed, non-empty records, each with the offset a restart
 * resumes from after it. Feed splits at newlines and keeps an unfinished line in partial_, cutting
 * over-long ones at character boundaries. Line trims each line: without a pattern each line is a
 * record, and with one, lines are joined into a group that the next matching line ends. Finished
 * records collect in ready_, and readyBytes_ makes Feed stop early once offerBound_ is reached.
 */
#include "sources/tail/record_assembler.h"

#include <cstring>

#include <re2/re2.h>

#include "core/check.h"
#include "core/file_events.h"
#include "logging/logger.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace qcla::tail {

RecordAssembler::RecordAssembler(std::string_view regExpr, size_t maxRecord, std::string source)
    : maxRecord_(maxRecord), source_(std::move(source)) {
  if (!regExpr.empty()) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);  // an invalid pattern is silent: it matches nothing
    pattern_ = std::make_unique<re2::RE2>(re2::StringPiece(regExpr.data(), regExpr.size()), opts);
  }
}

RecordAssembler::~RecordAssembler() = default;

void RecordAssembler::Restart(uint64_t at) {
  // Kept text would carry offsets from before the new position, so all three offsets move to `at`
  // only when nothing is kept.
  QCLA_DCHECK(partial_.empty() && group_.empty());  // nothing kept
  fed_ = partialStart_ = groupEnd_ = at;
}

size_t RecordAssembler::Feed(std::string_view bytes) {
  const size_t size = bytes.size();
  while (!bytes.empty()) {
    // Returns the bytes taken so far; e.g. with 100 fed and 40 left, it returns 60 and the caller
    // feeds the rest again.
    if (readyBytes_ >= offerBound_) return size - bytes.size();
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    if (nl == nullptr) {
      partial_.append(bytes);
      fed_ += bytes.size();
      CutLongPartial(/*complete=*/false);
      return size;
    }
    size_t len = static_cast<size_t>(nl - bytes.data());
    // For example, with fed_ 100 and a 9-byte line, Line gets start 100 and end 110, just past the
    // newline.
    if (partial_.empty() && len <= maxRecord_) {
      Line(bytes.substr(0, len), fed_, fed_ + len + 1);
    } else {
      partial_.append(bytes.substr(0, len));
      // Kept text plus this line is emitted together, first cut into maxRecord_ pieces.
      FlushPartialTo(fed_ + len + 1);
    }
    fed_ += len + 1;
    partialStart_ = fed_;
    bytes.remove_prefix(len + 1);
  }
  return size;
}

// The cut points depend only on the bytes, not on how reads divided them:
// an unfinished line is cut only once the character that straddles the
// bound (at most 4 bytes) has fully arrived.
void RecordAssembler::CutLongPartial(bool complete) {
  constexpr size_t kLongestCharacter = 4;
  // For example, with maxRecord_ 1000, an unfinished line is cut only once more than 1003 bytes
  // are kept.
  const size_t keep = complete ? maxRecord_ : maxRecord_ + kLongestCharacter - 1;
  while (partial_.size() > keep) {
    size_t cut = text::Utf8CutPoint(partial_, maxRecord_);
    if (cut == 0) cut = maxRecord_;  // a bound below one character's size
    LOG_WARNING("Line of {} longer than {} bytes: cut after {} bytes", source_, maxRecord_, cut);
    CountFileEvent(FileEvent::kCut);
    // Each piece resumes right after its own last byte.
    Line(std::string_view(partial_).substr(0, cut), partialStart_, partialStart_ + cut);
    partial_.erase(0, cut);
    partialStart_ += cut;
  }
}

void RecordAssembler::FlushPartial() { FlushPartialTo(fed_); }

void RecordAssembler::FlushPartialTo(uint64_t end) {
  CutLongPartial(/*complete=*/true);
  if (partial_.empty()) return;
  std::string whole = std::move(partial_);
  // A moved-from string is only valid but unspecified, so it is emptied explicitly.
  partial_.clear();
  Line(whole, partialStart_, end);
  partialStart_ = end;
}

void RecordAssembler::FlushGroup() { FlushGroupAt(groupEnd_); }

void RecordAssembler::FlushGroupAt(uint64_t resume) {
  if (group_.empty()) return;
  std::string done = std::move(group_);
  group_.clear();
  Emit(std::move(done), resume);
}

void RecordAssembler::Emit(std::string record, uint64_t resume) {
  // Counts text plus perRecord_; Feed compares the total with offerBound_.
  readyBytes_ += record.size() + perRecord_;
  ready_.push_back(std::move(record));
  resume_ = resume;
  ++made_;
}

void RecordAssembler::Line(std::string_view raw, uint64_t start, uint64_t end) {
  std::string_view piece = text::TrimSpace(raw);
  // A blank line leaves resume_ where it was, so a restart reads it again and again drops it.
  if (piece.empty()) return;
  if (!pattern_) {
    readyBytes_ += piece.size() + perRecord_;
    ready_.emplace_back(piece);
    resume_ = end;
    ++made_;
    return;
  }
  bool starts = pattern_->ok() &&
                re2::RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), *pattern_);
  // A group that ends here is complete up to this line's first byte.
  if (starts) FlushGroupAt(start);
  // For example, with maxRecord_ 100, a 95-byte group and a 10-byte line need 106, so the group is
  // emitted and this line starts a new one.
  if (!group_.empty() && group_.size() + 1 + piece.size() > maxRecord_) {
    LOG_WARNING("Record of {} longer than {} bytes: cut after {} bytes", source_, maxRecord_,
                group_.size());
    CountFileEvent(FileEvent::kCut);
    FlushGroupAt(start);
  }
  if (!group_.empty()) group_ += '\n';
  group_.append(piece);
  // FlushGroup resumes after the last line joined.
  groupEnd_ = end;
}

}  // namespace qcla::tail
