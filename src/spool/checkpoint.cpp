/*
 * Turns the spool's checkpoint and progress records into bytes and back, checking magic, crc32c
 * and length. Progress uses fixed-width little-endian fields for a constant size; checkpoints use
 * varints and may omit the trailing segment extents. PositionTable::Apply keeps only the latest
 * position per key.
 */
#include "spool/checkpoint.h"

#include <fmt/format.h>

#include "sys/crc32c.h"
#include "spool/entry_codec.h"

namespace qcla::spool {

namespace {

constexpr std::string_view kMagic = "qclaspc1";
constexpr std::string_view kProgressMagic = "qclaprg1";

// Writes the low `bytes` bytes of v, least significant first: v=0x0102 with bytes=4 gives 02 01 00
// 00.
void PutFixed(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads the highest byte first, so each shift moves earlier bytes up. The caller keeps at+bytes
// within `in`.
uint64_t GetFixed(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  }
  return v;
}

}  // namespace

std::string EncodeProgress(const Progress& p) {
  // 8 magic bytes, three 8-byte fields and a 4-byte crc over all before it: 36 bytes,
  // Progress::kBytes.
  std::string out(kProgressMagic);
  PutFixed(out, p.delivered.segment, 8);
  PutFixed(out, p.delivered.offset, 8);
  PutFixed(out, p.deliveredRecords, 8);
  PutFixed(out, sys::Crc32c(out), 4);
  return out;
}

Result<Progress> DecodeProgress(std::string_view bytes) {
  // The exact size is checked first, so every fixed offset below is in range.
  if (bytes.size() != Progress::kBytes || bytes.substr(0, kProgressMagic.size()) != kProgressMagic) {
    return Fail("at offset 0: not a progress record");
  }
  // The crc covers the first 32 bytes and is stored at offset 32.
  std::string_view body = bytes.substr(0, Progress::kBytes - 4);
  if (sys::Crc32c(body) != GetFixed(bytes, body.size(), 4)) {
    return Fail(fmt::format("at offset {}: checksum mismatch", body.size()));
  }
  Progress p;
  p.delivered.segment = GetFixed(bytes, 8, 8);
  p.delivered.offset = GetFixed(bytes, 16, 8);
  p.deliveredRecords = GetFixed(bytes, 24, 8);
  return p;
}

// A later position replaces an earlier one with the same (stream, path) or host.
void PositionTable::Apply(const SourcePosition& p) {
  if (const auto* f = std::get_if<FilePosition>(&p)) {
    files[{f->stream, f->path}] = *f;
  } else {
    const auto& b = std::get<SlowQueryBound>(p);
    slowQuery[b.host] = b;
  }
}

// The field order must match DecodeCheckpoint. Maps iterate in key order, so equal tables give
// equal bytes.
std::string EncodeCheckpoint(const Checkpoint& c) {
  std::string out(kMagic);
  PutVarint(out, c.delivered.segment);
  PutVarint(out, c.delivered.offset);
  PutVarint(out, c.deliveredRecords);
  PutVarint(out, c.scanned.segment);
  PutVarint(out, c.scanned.offset);
  PutVarint(out, c.appendedRecords);
  PutVarint(out, c.positions.files.size());
  for (const auto& [key, p] : c.positions.files) EncodeFilePosition(p, out);
  PutVarint(out, c.positions.slowQuery.size());
  for (const auto& [key, b] : c.positions.slowQuery) EncodeSlowQueryBound(b, out);
  PutVarint(out, c.segments.size());
  for (const SegmentExtent& e : c.segments) {
    PutVarint(out, e.segment);
    PutVarint(out, e.bytes);
    PutVarint(out, e.records);
  }
  uint32_t crc = sys::Crc32c(out);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  return out;
}

Result<Checkpoint> DecodeCheckpoint(std::string_view bytes) {
  // The shortest accepted input is magic plus crc; missing fields then fail in the decoder.
  if (bytes.size() < kMagic.size() + 4 || bytes.substr(0, kMagic.size()) != kMagic) {
    return Fail("at offset 0: not a checkpoint file");
  }
  std::string_view body = bytes.substr(0, bytes.size() - 4);
  uint32_t stored = 0;
  for (int i = 3; i >= 0; --i) {
    stored = (stored << 8) | static_cast<uint8_t>(bytes[body.size() + static_cast<size_t>(i)]);
  }
  if (sys::Crc32c(body) != stored)
    return Fail(fmt::format("at offset {}: checksum mismatch", body.size()));

  std::string_view fields = body.substr(kMagic.size());
  Decoder d(fields);
  Checkpoint c;
  c.delivered.segment = d.Varint();
  c.delivered.offset = d.Varint();
  c.deliveredRecords = d.Varint();
  c.scanned.segment = d.Varint();
  c.scanned.offset = d.Varint();
  c.appendedRecords = d.Varint();
  // Counts are checked against the bytes left, so a bad count cannot make
  // the loop run long: every entry takes at least one byte per field.
  uint64_t files = d.Varint();
  for (uint64_t i = 0; d.ok() && i < files; ++i) {
    FilePosition p = d.ReadFilePosition();
    if (d.ok()) c.positions.files[{p.stream, p.path}] = std::move(p);
  }
  // Once the decoder fails, later counts read as 0, so their loops never run.
  uint64_t hosts = d.ok() ? d.Varint() : 0;
  for (uint64_t i = 0; d.ok() && i < hosts; ++i) {
    SlowQueryBound b = d.ReadSlowQueryBound();
    if (d.ok()) c.positions.slowQuery[b.host] = std::move(b);
  }
  // Files without segment extents end here; `segments` then stays empty.
  uint64_t extents = d.ok() && !d.done() ? d.Varint() : 0;
  for (uint64_t i = 0; d.ok() && i < extents; ++i) {
    SegmentExtent e;
    e.segment = d.Varint();
    e.bytes = d.Varint();
    e.records = d.Varint();
    if (d.ok()) c.segments.push_back(e);
  }
  // Both trailing bytes and an overrun are rejected. The offset adds the magic's length, so it
  // counts from the file's start.
  if (!d.ok() || !d.done()) {
    return Fail(
        fmt::format("at offset {}: {}", kMagic.size() + d.consumed(fields),
                    d.ok() ? "bytes left after the last field" : "a field runs past the end"));
  }
  return c;
}

}  // namespace qcla::spool
