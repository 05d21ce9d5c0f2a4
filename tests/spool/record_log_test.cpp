#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "spool/record_format.h"
#include "spool/record_framer.h"
#include "spool/record_log_reader.h"
#include "spool_fixture.h"

namespace qcla::spool {
namespace {

// Payload `i` of `size` bytes, telling its number in its first bytes.
std::string Payload(size_t i, size_t size) {
  std::string p = std::to_string(i) + ":";
  size_t head = p.size();
  p.resize(std::max(size, head));
  for (size_t k = head; k < p.size(); ++k) p[k] = static_cast<char>(i * 31 + k);
  p.resize(size);
  return p;
}

struct Framed {
  std::string file;
  std::vector<std::string> payloads;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [start, end) of each record
};

// Frames the payloads in batches of `perBatch`, as appends do.
Framed Frame(const std::vector<size_t>& sizes, size_t perBatch) {
  Framed f;
  uint64_t offset = 0;
  for (size_t i = 0; i < sizes.size();) {
    PayloadBuffer batch;
    size_t first = i;
    for (; i < sizes.size() && i - first < perBatch; ++i) {
      f.payloads.push_back(Payload(i, sizes[i]));
      batch.Add(f.payloads.back());
    }
    // The start of each record: framing one more record from where the last
    // ended tells where its first fragment goes.
    for (size_t k = 0; k < batch.records(); ++k) {
      PayloadBuffer one;
      one.Add(batch.payload(k));
      std::string scratch;
      uint64_t end = FrameRecords(one, offset, scratch);
      uint64_t start = offset;
      if (kBlockSize - offset % kBlockSize < kHeaderSize) start += kBlockSize - offset % kBlockSize;
      f.spans.emplace_back(start, end);
      EXPECT_EQ(FrameRecords(one, offset, f.file), end);
      offset = end;
    }
  }
  return f;
}

std::vector<std::string> ReadFile(const std::string& path, uint64_t* damaged = nullptr) {
  auto reader = RecordLogReader::Open(path, 0, true);
  EXPECT_TRUE(reader.has_value());
  auto size = reader->Size();
  std::vector<std::string> out;
  std::string payload;
  for (;;) {
    auto next = reader->Read(*size, /*sealed=*/true, payload);
    EXPECT_TRUE(next.has_value());
    if (!next || *next == RecordLogReader::Next::kEnd) break;
    out.push_back(payload);
  }
  if (damaged) *damaged = reader->damaged();
  return out;
}

// Sizes that land records on and around every block edge: exact fits,
// tails too short for a header, records cut into two and into many pieces.
std::vector<size_t> EdgeSizes() {
  std::vector<size_t> sizes;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    switch (rng() % 6) {
      case 0:
        sizes.push_back(kBlockSize - kHeaderSize);
        break;
      case 1:
        sizes.push_back(kBlockSize - kHeaderSize - 1 - rng() % 8);
        break;
      case 2:
        sizes.push_back(kBlockSize + rng() % 100);
        break;
      case 3:
        sizes.push_back(3 * kBlockSize + rng() % kBlockSize);
        break;
      default:
        sizes.push_back(1 + rng() % 400);
        break;
    }
  }
  return sizes;
}

TEST(RecordLog, EveryRecordComesBackAcrossBlockEdges) {
  testing::TempDir dir;
  for (size_t perBatch : {size_t{1}, size_t{7}, size_t{500}}) {
    Framed f = Frame(EdgeSizes(), perBatch);
    testing::WriteFile(dir / "seg", f.file);
    uint64_t damaged = 99;
    EXPECT_EQ(ReadFile(dir / "seg", &damaged), f.payloads) << perBatch;
    EXPECT_EQ(damaged, 0u);
  }
}

// Damage costs the records that touch the damaged block and nothing else,
// with one ERROR line naming the file and the offset.
TEST(RecordLog, DamageCostsOnlyTheRecordsItTouches) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 400; ++i) sizes.push_back(i % 50 == 0 ? 2 * kBlockSize + 10 : 300 + i % 7);
  const Framed f = Frame(sizes, 50);
  const uint64_t b = kBlockSize;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    uint64_t badFrom, badTo;  // bytes of the file whose records may be lost
  } cases[] = {
      {"a flipped byte in a record's data", [&](std::string& s) { s[b + 1000] ^= 1; }, b, 2 * b},
      {"an impossible length", [&](std::string& s) { s[2 * b + 4] = s[2 * b + 5] = '\xff'; }, 2 * b,
       3 * b},
      {"an unknown fragment type", [&](std::string& s) { s[4 * b + 6] = 9; }, 4 * b, 5 * b},
      {"overwritten bytes across a block edge",
       [&](std::string& s) { s.replace(6 * b - 50, 100, std::string(100, 'Z')); }, 5 * b, 7 * b},
      {"zeros over a whole block",
       [&](std::string& s) { s.replace(8 * b, b, std::string(b, '\0')); }, 8 * b, 9 * b},
      {"garbage appended at the end", [&](std::string& s) { s += "garbage that is not a record"; },
       f.file.size(), f.file.size() + b},
      {"a segment cut inside its last record",
       [&](std::string& s) { s.resize(f.spans.back().first + 20); }, f.spans.back().first,
       f.file.size()},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = f.file;
    c.damage(file);
    testing::WriteFile(dir / "seg", file);
    LogCapture log;
    uint64_t damaged = 0;
    std::vector<std::string> got = ReadFile(dir / "seg", &damaged);
    EXPECT_EQ(damaged, 1u);
    EXPECT_EQ(log.count("ERROR"), 1u) << log.text();
    EXPECT_NE(log.text().find((dir / "seg") + " at offset "), std::string::npos) << log.text();
    // What comes back is the records in order, whole; each one clear of the
    // damaged bytes comes back.
    size_t next = 0;
    for (size_t i = 0; i < f.payloads.size(); ++i) {
      bool clear = f.spans[i].second <= c.badFrom || f.spans[i].first >= c.badTo;
      if (next < got.size() && got[next] == f.payloads[i]) {
        ++next;
      } else {
        EXPECT_FALSE(clear) << "record " << i << " lost";
      }
    }
    EXPECT_EQ(next, got.size()) << "records out of order or altered";
  }
}

// A reader of the segment being written stops at the published end and
// goes on from there once more is written.
TEST(RecordLog, ReaderOfAGrowingSegmentWaitsAtItsEnd) {
  testing::TempDir dir;
  Framed f = Frame({100, 40000, 200, 70000, 5}, 1);
  testing::WriteFile(dir / "seg", f.file);
  auto reader = RecordLogReader::Open(dir / "seg", 0, true);
  ASSERT_TRUE(reader.has_value());
  std::string payload;
  std::vector<std::string> got;
  for (const auto& span : f.spans) {
    // The end at a batch boundary, with the next record already on disk.
    auto next = reader->Read(span.second, /*sealed=*/false, payload);
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(*next, RecordLogReader::Next::kRecord);
    got.push_back(payload);
    EXPECT_EQ(reader->offset(), span.second);
    ASSERT_EQ(*reader->Read(span.second, false, payload), RecordLogReader::Next::kEnd);
  }
  EXPECT_EQ(got, f.payloads);
  EXPECT_EQ(reader->damaged(), 0u);
}

}  // namespace
}  // namespace qcla::spool
