/*
 * Encodes spool entries into their byte layout and decodes them back. The encoders append a kind
 * byte, then each field through PutVarint or PutText. A message's source kind travels as redundant
 * zero groups on its timestamp-length varint, written by PutPaddedVarint; DecodeEntry gets the
 * kind back by counting the groups past the minimal encoding. The Decoder consumes its string_view
 * from the front, and its first failure sticks: later reads return zero or empty values. So
 * DecodeEntry checks ok() and done() just once, after all the fields.
 */
#include "spool/entry_codec.h"

namespace qcla::spool {

// Writes low 7-bit groups first, with the continuation bit set on every group but the last. For
// example, 300 becomes 0xAC 0x02, since 300 & 0x7f is 0x2C and 300 >> 7 is 2.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutText(std::string& out, std::string_view text) {
  PutVarint(out, text.size());
  out.append(text);
}

namespace {

// Groups a varint of 64 bits spans at most; a decoder reads no further.
constexpr size_t kMaxVarintGroups = 10;

// Counts the groups of the minimal encoding: 1 for 0 to 127, 2 for 300, and 10 for values at or
// above 2^63.
size_t VarintGroups(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// `v` with `extra` zero groups past its minimal encoding; the same value
// to every decoder. A length too long to take them is written minimally.
void PutPaddedVarint(std::string& out, uint64_t v, size_t extra) {
  // Decoder::Varint stops after 10 groups, so padding past that would not parse. Such a value is
  // written minimally instead, and its kind reads back as kUnknown.
  if (extra == 0 || VarintGroups(v) + extra > kMaxVarintGroups) {
    PutVarint(out, v);
    return;
  }
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  // The last significant group keeps its continuation bit, then come extra - 1 bytes of 0x80 and a
  // closing 0x00. For example, length 5 with extra 2 gives 0x85 0x80 0x00, which decodes to 5 with
  // 2 redundant groups.
  out.push_back(static_cast<char>(v | 0x80));
  out.append(extra - 1, static_cast<char>(0x80));
  out.push_back('\0');
}

// A kind ordered before kUnknown pads by one more group than its value. kUnknown and anything
// after it pad by nothing, giving the minimal encoding.
size_t KindGroups(SourceKind kind) {
  return kind < SourceKind::kUnknown ? 1 + static_cast<size_t>(kind) : 0;
}

// The inverse of KindGroups: 2 redundant groups give the kind with value 1. Zero groups, or more
// groups than there are kinds, give kUnknown.
SourceKind KindOfGroups(size_t groups) {
  if (groups == 0 || groups > kSourceKinds) return SourceKind::kUnknown;
  return static_cast<SourceKind>(groups - 1);
}

}  // namespace

void EncodeMessage(const LogMessage& m, std::string& out) {
  out.push_back(static_cast<char>(EntryKind::kMessage));
  PutPaddedVarint(out, m.Timestamp.size(), KindGroups(m.Source));
  out.append(m.Timestamp);
  PutText(out, m.InstanceId);
  PutText(out, m.Hostname);
  PutText(out, m.Message);
  PutText(out, m.StreamUuid);
}

void EncodeFilePosition(const FilePosition& p, std::string& out) {
  PutText(out, p.stream);
  PutText(out, p.path);
  PutVarint(out, p.identity.device);
  PutVarint(out, p.identity.inode);
  PutVarint(out, p.identity.headLength);
  PutVarint(out, p.identity.headChecksum);
  PutVarint(out, p.offset);
}

void EncodeSlowQueryBound(const SlowQueryBound& b, std::string& out) {
  PutText(out, b.host);
  PutText(out, b.bound);
}

void EncodePosition(const SourcePosition& p, std::string& out) {
  if (const auto* f = std::get_if<FilePosition>(&p)) {
    out.push_back(static_cast<char>(EntryKind::kFilePosition));
    EncodeFilePosition(*f, out);
  } else {
    out.push_back(static_cast<char>(EntryKind::kSlowQueryBound));
    EncodeSlowQueryBound(std::get<SlowQueryBound>(p), out);
  }
}

uint64_t Decoder::Varint() { return Varint(nullptr); }

uint64_t Decoder::Varint(size_t& redundantGroups) { return Varint(&redundantGroups); }

// Counting the redundant groups costs a second pass over the value, paid
// only by the one field that carries them.
uint64_t Decoder::Varint(size_t* redundantGroups) {
  uint64_t v = 0;
  size_t groups = 0;
  for (int shift = 0; ok_ && shift < 64; shift += 7) {
    if (in_.empty()) break;
    auto b = static_cast<uint8_t>(in_.front());
    in_.remove_prefix(1);
    ++groups;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      // Compares the groups read with the minimal count for the decoded value. For example, 0x85
      // 0x80 0x00 gives 3 - 1 = 2.
      if (redundantGroups) *redundantGroups = groups - VarintGroups(v);
      return v;
    }
  }
  // Also reached when an earlier read already failed: nothing is consumed and 0 is returned.
  ok_ = false;
  return 0;
}

std::string Decoder::Text() { return Bytes(Varint()); }

std::string Decoder::Bytes(uint64_t n) {
  // The length is checked against the bytes that remain before anything is allocated. A damaged,
  // huge length therefore fails instead of allocating.
  if (!ok_ || n > in_.size()) {
    ok_ = false;
    return {};
  }
  std::string s(in_.substr(0, n));
  in_.remove_prefix(n);
  return s;
}

uint8_t Decoder::Byte() {
  if (!ok_ || in_.empty()) {
    ok_ = false;
    return 0;
  }
  auto b = static_cast<uint8_t>(in_.front());
  in_.remove_prefix(1);
  return b;
}

FilePosition Decoder::ReadFilePosition() {
  FilePosition p;
  p.stream = Text();
  p.path = Text();
  p.identity.device = Varint();
  p.identity.inode = Varint();
  uint64_t headLength = Varint();
  uint64_t headChecksum = Varint();
  // Both values are range-checked before they are narrowed to 32 bits. The narrowed values are
  // still stored, but the sticky failure makes DecodeEntry reject the record.
  if (headLength > FileIdentity::kHeadBytes || headChecksum > UINT32_MAX) ok_ = false;
  p.identity.headLength = static_cast<uint32_t>(headLength);
  p.identity.headChecksum = static_cast<uint32_t>(headChecksum);
  p.offset = Varint();
  return p;
}

SlowQueryBound Decoder::ReadSlowQueryBound() {
  SlowQueryBound b;
  b.host = Text();
  b.bound = Text();
  return b;
}

Result<Entry> DecodeEntry(std::string_view payload) {
  Decoder d(payload);
  Entry e;
  // An empty payload makes Byte return 0, which matches no EntryKind and so ends at "unknown
  // record kind".
  switch (static_cast<EntryKind>(d.Byte())) {
    case EntryKind::kMessage: {
      LogMessage m;
      size_t kindGroups = 0;
      uint64_t stampBytes = d.Varint(kindGroups);
      // The group count is used only if the varint parsed; otherwise the kind keeps its default.
      if (d.ok()) m.Source = KindOfGroups(kindGroups);
      m.Timestamp = d.Bytes(stampBytes);
      m.InstanceId = d.Text();
      m.Hostname = d.Text();
      m.Message = d.Text();
      m.StreamUuid = d.Text();
      e = std::move(m);
      break;
    }
    case EntryKind::kFilePosition:
      e = d.ReadFilePosition();
      break;
    case EntryKind::kSlowQueryBound:
      e = d.ReadSlowQueryBound();
      break;
    default:
      return Fail("unknown record kind");
  }
  if (!d.ok()) return Fail("record fields run past its end");
  if (!d.done()) return Fail("bytes left after the record's fields");
  return e;
}

}  // namespace qcla::spool
