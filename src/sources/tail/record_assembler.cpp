#include "sources/tail/record_assembler.h"

#include <cstring>

#include <re2/re2.h>

#include "text/trim.h"

namespace qcla::tail {

RecordAssembler::RecordAssembler(std::string_view regExpr, size_t maxRecord)
    : maxRecord(maxRecord) {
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
      if (partial.size() >= maxRecord) FlushPartial();
      return;
    }
    size_t len = static_cast<size_t>(nl - bytes.data());
    if (partial.empty()) {
      line(bytes.substr(0, len));
    } else {
      partial.append(bytes.substr(0, len));
      std::string whole = std::move(partial);
      partial.clear();
      line(whole);
    }
    bytes.remove_prefix(len + 1);
  }
}

void RecordAssembler::FlushPartial() {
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
  if (!group.empty()) group += '\n';
  group.append(piece);
  if (group.size() >= maxRecord) FlushGroup();
}

}  // namespace qcla::tail
