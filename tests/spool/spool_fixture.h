// Helpers shared by the spool tests: messages of chosen sizes, reading a
// spool to its end, and capturing the agent's log lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "spool/spool.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace qcla::spool {

// Message `i`, its text `size` bytes long and telling its number.
inline LogMessage Msg(size_t i, size_t size = 120) {
  std::string text = "line " + std::to_string(i) + " ";
  while (text.size() < size) text += static_cast<char>('a' + (i + text.size()) % 26);
  text.resize(size);
  return LogMessage{std::to_string(1765775770 + i), "i-0123456789abcdef0", "web-01",
                    std::move(text), "3f2b9c1e-5d7a-4e8b-9c0d-1a2b3c4d5e6f"};
}

inline bool Same(const LogMessage& a, const LogMessage& b) {
  return a.Timestamp == b.Timestamp && a.InstanceId == b.InstanceId && a.Hostname == b.Hostname &&
         a.Message == b.Message && a.StreamUuid == b.StreamUuid;
}

// Reads every message from the read cursor on, in batches of `batch`,
// committing each batch when `commit`.
inline std::vector<LogMessage> ReadAll(Spool& spool, bool commit = false, size_t batch = 500) {
  std::vector<LogMessage> all;
  for (;;) {
    auto b = spool.Read(batch);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    if (!b) return all;
    if (commit) spool.Commit(b->end, b->messages.size());
    if (b->messages.empty()) return all;
    for (auto& m : b->messages) all.push_back(std::move(m));
  }
}

inline std::unique_ptr<Spool> MustOpen(const SpoolOptions& o) {
  auto s = Spool::Open(o);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

using testing::LogCapture;

inline std::vector<std::string> SegmentFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Appends messages [from, to) of `size` bytes in batches of `perBatch`.
inline void AppendRange(Spool& spool, size_t from, size_t to, size_t size = 120, size_t perBatch = 500) {
  SpoolBatch batch;
  for (size_t i = from; i < to;) {
    batch.Clear();
    for (size_t end = std::min(to, i + perBatch); i < end; ++i) batch.Add(Msg(i, size));
    auto r = spool.Append(batch);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->status, AppendStatus::kAppended);
  }
}

inline void ExpectMessages(const std::vector<LogMessage>& got, size_t from, size_t to, size_t size = 120) {
  ASSERT_EQ(got.size(), to - from);
  for (size_t i = from; i < to; ++i) {
    ASSERT_TRUE(Same(got[i - from], Msg(i, size))) << "message " << i;
  }
}


}  // namespace qcla::spool
