// Where a source stands: saved with the records it covers, so that a
// restart resumes each source right after its last accepted record.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qcla {

// Which file a followed path named. Device and inode alone are not enough:
// a file deleted while the agent was down may leave its inode to a new
// file, so a checksum of the file's first bytes (up to kHeadBytes) tells
// the two apart.
struct FileIdentity {
  static constexpr uint32_t kHeadBytes = 1024;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t headLength = 0;    // bytes the checksum covers (less for a short file)
  uint32_t headChecksum = 0;  // crc32c of those bytes
  bool operator==(const FileIdentity&) const = default;
};

// A followed file: the offset after its last accepted line. Keyed by
// (stream, path): two streams may follow one path.
struct FilePosition {
  std::string stream;
  std::string path;
  FileIdentity identity;
  uint64_t offset = 0;
  bool operator==(const FilePosition&) const = default;
};

// The slow-query poller's window bound for one server, keyed by host.
struct SlowQueryBound {
  std::string host;
  std::string bound;
  bool operator==(const SlowQueryBound&) const = default;
};

using SourcePosition = std::variant<FilePosition, SlowQueryBound>;

}  // namespace qcla
