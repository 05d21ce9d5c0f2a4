// The payload of a spool record: one entry, either a LogMessage or a
// source's position. Also the small binary writer and reader the checkpoint
// file shares.
//
// Layout: one kind byte, then the fields in declaration order; integers as
// base-128 varints (low groups first), text as a varint length and its bytes.
//
// A message's source kind rides in the encoding of its first length (the
// timestamp's): that varint is written with 1 + kind redundant zero groups
// (a continuation bit on its last group, then 0x80 bytes and a final 0x00).
// Every decoder reads the same length from it, so segments written so stay
// readable by builds that do not know the kind, and a minimal encoding
// (what those builds write) reads back as SourceKind::kUnknown. No other
// field changes, and a record costs 1 (file) to 4 (intake) bytes more on disk.
// Nothing is trusted on decoding: a length past the end, an unknown kind or
// bytes left over are a parse error, never an over-read or a large
// allocation.
//
// Thread-safety: pure functions; a Decoder is owned by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/log_message.h"
#include "spool/source_position.h"

namespace qcla::spool {

enum class EntryKind : uint8_t {
  kMessage = 1,
  kFilePosition = 2,
  kSlowQueryBound = 3,
};

using Entry = std::variant<LogMessage, FilePosition, SlowQueryBound>;

void PutVarint(std::string& out, uint64_t v);
void PutText(std::string& out, std::string_view text);

// Appends the payload of each kind of entry to `out`.
void EncodeMessage(const LogMessage& m, std::string& out);
void EncodePosition(const SourcePosition& p, std::string& out);
void EncodeFilePosition(const FilePosition& p, std::string& out);      // without the kind byte
void EncodeSlowQueryBound(const SlowQueryBound& b, std::string& out);  // the same

// Reads values in the order they were put; the first failure sticks.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  uint64_t Varint();
  // The same, also telling how many groups past the minimal encoding the
  // value took.
  uint64_t Varint(size_t& redundantGroups);
  std::string Text();
  std::string Bytes(uint64_t n);  // the next n bytes, as text
  uint8_t Byte();
  FilePosition ReadFilePosition();
  SlowQueryBound ReadSlowQueryBound();
  bool ok() const { return ok_; }
  bool done() const { return in_.empty(); }
  size_t consumed(std::string_view whole) const { return whole.size() - in_.size(); }

 private:
  uint64_t Varint(size_t* redundantGroups);  // null: not counted
  std::string_view in_;
  bool ok_ = true;
};

// Decodes one record's payload. The error text says what did not parse.
Result<Entry> DecodeEntry(std::string_view payload);

}  // namespace qcla::spool
