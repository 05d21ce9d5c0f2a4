// LogMessage: the one record that every source builds and the delivery loop
// sends. Five text fields, always all written on the wire (see delivery/).
// RecordOrigin: who a source's records say they come from.
// SourceKind: which kind of source gathered a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qcla {

// The kinds of source, in the order the metrics list them. kUnknown: a
// record whose kind was never noted (one an older build kept on disk).
enum class SourceKind : uint8_t { kFile, kReport, kSlowQuery, kIntake, kUnknown };
inline constexpr size_t kSourceKinds = 4;  // the known ones, kUnknown left out

struct LogMessage {
  std::string Timestamp;   // "timestamp": whole seconds since the epoch, decimal
  std::string InstanceId;  // "instanceId"
  std::string Hostname;    // "hostname"
  std::string Message;     // "message"
  std::string StreamUuid;  // "streamUuid"
  // Not sent: which kind of source built the record, for the counters of
  // what was delivered and for the full queue's notices.
  SourceKind Source = SourceKind::kUnknown;

  // What one record costs in memory beyond its text: the record itself plus
  // the allocator's header and rounding for the fields held on the heap.
  static constexpr size_t kOverhead = sizeof(std::string) * 5 + 48;

  // Bytes this record counts against the queue bound: every field's bytes
  // plus kOverhead, so that the bound holds for memory, not just for text.
  size_t ByteSize() const {
    return Timestamp.size() + InstanceId.size() + Hostname.size() + Message.size() +
           StreamUuid.size() + kOverhead;
  }
};

// The instance and host that every record of a source carries, taken once
// from Config.AwsInstanceId and Config.Hostname when the source starts.
struct RecordOrigin {
  std::string instanceId;
  std::string hostname;
};

}  // namespace qcla
