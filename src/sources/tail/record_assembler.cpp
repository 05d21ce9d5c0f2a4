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
    : maxRecord(maxRecord), source(std::move(source)) {
  if (!regExpr.empty()) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);  // an invalid pattern is silent: it matches nothing
    pattern = std::make_unique<re2::RE2>(re2::StringPiece(regExpr.data(), regExpr.size()), opts);
  }
}

RecordAssembler::~RecordAssembler() = default;

void RecordAssembler::Restart(uint64_t at) {
  QCLA_DCHECK(partial.empty() && group.empty());  // nothing kept
  fed_ = partialStart_ = groupEnd_ = at;
}

size_t RecordAssembler::Feed(std::string_view bytes) {
  const size_t size = bytes.size();
  while (!bytes.empty()) {
    if (readyBytes_ >= offerBound_) return size - bytes.size();
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    if (nl == nullptr) {
      partial.append(bytes);
      fed_ += bytes.size();
      cutLongPartial(/*complete=*/false);
      return size;
    }
    size_t len = static_cast<size_t>(nl - bytes.data());
    if (partial.empty() && len <= maxRecord) {
      line(bytes.substr(0, len), fed_, fed_ + len + 1);
    } else {
      partial.append(bytes.substr(0, len));
      flushPartialTo(fed_ + len + 1);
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
void RecordAssembler::cutLongPartial(bool complete) {
  constexpr size_t kLongestCharacter = 4;
  const size_t keep = complete ? maxRecord : maxRecord + kLongestCharacter - 1;
  while (partial.size() > keep) {
    size_t cut = text::Utf8CutPoint(partial, maxRecord);
    if (cut == 0) cut = maxRecord;  // a bound below one character's size
    LOG_WARNING("Line of {} longer than {} bytes: cut after {} bytes", source, maxRecord, cut);
    CountFileEvent(FileEvent::kCut);
    line(std::string_view(partial).substr(0, cut), partialStart_, partialStart_ + cut);
    partial.erase(0, cut);
    partialStart_ += cut;
  }
}

void RecordAssembler::FlushPartial() { flushPartialTo(fed_); }

void RecordAssembler::flushPartialTo(uint64_t end) {
  cutLongPartial(/*complete=*/true);
  if (partial.empty()) return;
  std::string whole = std::move(partial);
  partial.clear();
  line(whole, partialStart_, end);
  partialStart_ = end;
}

void RecordAssembler::FlushGroup() { flushGroupAt(groupEnd_); }

void RecordAssembler::flushGroupAt(uint64_t resume) {
  if (group.empty()) return;
  std::string done = std::move(group);
  group.clear();
  emit(std::move(done), resume);
}

void RecordAssembler::emit(std::string record, uint64_t resume) {
  readyBytes_ += record.size() + perRecord_;
  ready_.push_back(std::move(record));
  resume_ = resume;
  ++made_;
}

void RecordAssembler::line(std::string_view raw, uint64_t start, uint64_t end) {
  std::string_view piece = text::TrimSpace(raw);
  if (piece.empty()) return;
  if (!pattern) {
    readyBytes_ += piece.size() + perRecord_;
    ready_.emplace_back(piece);
    resume_ = end;
    ++made_;
    return;
  }
  bool starts = pattern->ok() &&
                re2::RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), *pattern);
  // A group that ends here is complete up to this line's first byte.
  if (starts) flushGroupAt(start);
  if (!group.empty() && group.size() + 1 + piece.size() > maxRecord) {
    LOG_WARNING("Record of {} longer than {} bytes: cut after {} bytes", source, maxRecord,
                group.size());
    CountFileEvent(FileEvent::kCut);
    flushGroupAt(start);
  }
  if (!group.empty()) group += '\n';
  group.append(piece);
  groupEnd_ = end;
}

}  // namespace qcla::tail
