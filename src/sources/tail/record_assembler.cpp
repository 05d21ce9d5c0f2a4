#include "sources/tail/record_assembler.h"

#include <cstring>

#include <re2/re2.h>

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

void RecordAssembler::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    if (nl == nullptr) {
      partial.append(bytes);
      cutLongPartial(/*complete=*/false);
      return;
    }
    size_t len = static_cast<size_t>(nl - bytes.data());
    if (partial.empty() && len <= maxRecord) {
      line(bytes.substr(0, len));
    } else {
      partial.append(bytes.substr(0, len));
      FlushPartial();
    }
    bytes.remove_prefix(len + 1);
  }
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
    line(std::string_view(partial).substr(0, cut));
    partial.erase(0, cut);
  }
}

void RecordAssembler::FlushPartial() {
  cutLongPartial(/*complete=*/true);
  if (partial.empty()) return;
  std::string whole = std::move(partial);
  partial.clear();
  line(whole);
}

void RecordAssembler::FlushGroup() {
  if (group.empty()) return;
  ready_.push_back(std::move(group));
  group.clear();
}

void RecordAssembler::line(std::string_view raw) {
  std::string_view piece = text::TrimSpace(raw);
  if (piece.empty()) return;
  if (!pattern) {
    ready_.emplace_back(piece);
    return;
  }
  bool starts = pattern->ok() &&
                re2::RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), *pattern);
  if (starts) FlushGroup();
  if (!group.empty() && group.size() + 1 + piece.size() > maxRecord) {
    LOG_WARNING("Record of {} longer than {} bytes: cut after {} bytes", source, maxRecord,
                group.size());
    FlushGroup();
  }
  if (!group.empty()) group += '\n';
  group.append(piece);
}

}  // namespace qcla::tail
