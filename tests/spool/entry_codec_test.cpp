#include <gtest/gtest.h>

#include <string>

#include "spool/checkpoint.h"
#include "sys/crc32c.h"
#include "spool/entry_codec.h"
#include "spool_fixture.h"

namespace qcla::spool {
namespace {

FilePosition SomeFile(std::string path, uint64_t offset) {
  return FilePosition{"stream-1", std::move(path),
                      FileIdentity{0xfd01, 1ull << 40, 1024, 0xdeadbeef}, offset};
}

// Every kind of entry comes back field for field, with text that holds any
// byte and numbers of every width; every cut or extended payload is refused.
TEST(EntryCodec, RoundTripAndEveryCutIsRefused) {
  LogMessage odd{"", std::string("a\0b\xff", 4), "", std::string(300, 'x'), "s"};
  std::vector<Entry> entries = {Msg(7), odd, SomeFile("/var/log/app.log", UINT64_MAX),
                                SlowQueryBound{"db-1.internal", "2026-12-15 05:16:00"}};
  for (const Entry& e : entries) {
    std::string payload;
    if (const auto* m = std::get_if<LogMessage>(&e)) {
      EncodeMessage(*m, payload);
    } else if (const auto* f = std::get_if<FilePosition>(&e)) {
      EncodePosition(*f, payload);
    } else {
      EncodePosition(std::get<SlowQueryBound>(e), payload);
    }
    auto back = DecodeEntry(payload);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->index(), e.index());
    if (const auto* m = std::get_if<LogMessage>(&e)) {
      EXPECT_TRUE(Same(std::get<LogMessage>(*back), *m));
    } else if (const auto* f = std::get_if<FilePosition>(&e)) {
      EXPECT_EQ(std::get<FilePosition>(*back), *f);
    } else {
      EXPECT_EQ(std::get<SlowQueryBound>(*back), std::get<SlowQueryBound>(e));
    }
    for (size_t n = 0; n < payload.size(); ++n) {
      EXPECT_FALSE(DecodeEntry(payload.substr(0, n)).has_value()) << n;
    }
    EXPECT_FALSE(DecodeEntry(payload + "x").has_value());
  }
  EXPECT_FALSE(DecodeEntry(std::string(1, '\x09')).has_value());
}

// A message keeps the kind of its source on disk, while a reader that
// knows no kind (an older build) reads the very same fields from it; a
// message written without a kind (by such a build) reads as kUnknown.
TEST(EntryCodec, TheSourceKindRidesAlongWithoutChangingTheFields) {
  for (SourceKind kind : {SourceKind::kFile, SourceKind::kReport, SourceKind::kSlowQuery,
                          SourceKind::kIntake, SourceKind::kUnknown}) {
    LogMessage m = Msg(7);
    m.Source = kind;
    std::string payload;
    EncodeMessage(m, payload);
    auto back = DecodeEntry(payload);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(Same(std::get<LogMessage>(*back), m));
    EXPECT_EQ(std::get<LogMessage>(*back).Source, kind);

    // The layout as a reader without kinds takes it: a kind byte, then
    // five texts, nothing left over.
    Decoder older(payload);
    EXPECT_EQ(older.Byte(), static_cast<uint8_t>(EntryKind::kMessage));
    std::string fields[5];
    for (std::string& f : fields) f = older.Text();
    EXPECT_TRUE(older.ok() && older.done());
    EXPECT_EQ(fields[0], m.Timestamp);
    EXPECT_EQ(fields[3], m.Message);
    EXPECT_EQ(fields[4], m.StreamUuid);
  }
  std::string written;  // as a build without kinds writes a message
  written.push_back(static_cast<char>(EntryKind::kMessage));
  const LogMessage m = Msg(3);
  for (const std::string* f : {&m.Timestamp, &m.InstanceId, &m.Hostname, &m.Message, &m.StreamUuid}) {
    PutText(written, *f);
  }
  auto back = DecodeEntry(written);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(Same(std::get<LogMessage>(*back), m));
  EXPECT_EQ(std::get<LogMessage>(*back).Source, SourceKind::kUnknown);
}

// Read back from a segment, records still tell their kind.
TEST(EntryCodec, RecordsReadBackFromTheSpoolKeepTheirKind) {
  testing::TempDir dir;
  auto spool = MustOpen(SpoolOptions{dir.path(), 1 << 30, 64 << 10});
  const SourceKind kinds[] = {SourceKind::kIntake, SourceKind::kFile, SourceKind::kReport,
                              SourceKind::kSlowQuery};
  SpoolBatch batch;
  for (size_t i = 0; i < 4; ++i) {
    LogMessage m = Msg(i);
    m.Source = kinds[i];
    batch.Add(m);
  }
  auto appended = spool->Append(batch);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  std::vector<LogMessage> back = ReadAll(*spool);
  ASSERT_EQ(back.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(back[i].Source, kinds[i]) << i;
}

TEST(Checkpoint, RoundTripAndAnyDamageIsRefusedWithItsOffset) {
  Checkpoint c;
  c.delivered = Cursor{3, 40960};
  c.deliveredRecords = 123456;
  c.scanned = Cursor{5, 77};
  c.appendedRecords = 200000;
  c.positions.Apply(SomeFile("/var/log/a.log", 10));
  c.positions.Apply(SomeFile("/var/log/b.log", 20));
  c.positions.Apply(SlowQueryBound{"db-1", "2026-12-15 05:16:00"});
  c.segments = {{3, 65536, 480}, {4, 70000, 512}, {5, 77, 1}};
  std::string bytes = EncodeCheckpoint(c);
  auto back = DecodeCheckpoint(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);

  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeCheckpoint(bytes.substr(0, n)).has_value()) << n;
    std::string flipped = bytes;
    flipped[n] = static_cast<char>(flipped[n] ^ 0x10);
    auto bad = DecodeCheckpoint(flipped);
    ASSERT_FALSE(bad.has_value()) << n;
    EXPECT_NE(bad.error().message().find("at offset "), std::string::npos);
  }

  // A checkpoint written before segment extents were kept still reads.
  c.segments.clear();
  std::string old = EncodeCheckpoint(c);
  old.resize(old.size() - 5);  // the extent count (0) and the checksum
  uint32_t crc = sys::Crc32c(old);
  for (int i = 0; i < 4; ++i) old.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  auto read = DecodeCheckpoint(old);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, c);
}

}  // namespace
}  // namespace qcla::spool
