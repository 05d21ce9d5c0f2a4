// CountingSink: stands between one kind of source and the queue and counts
// the records it accepts and their messages' bytes. Two relaxed adds per
// append call; nothing else changes. (The intake counts its refusals per
// reply, where each post is answered once. Each record notes its kind
// itself, where its source builds it: delivery counts it by that.)
//
// Thread-safety: as the sink it wraps.
#pragma once

#include "core/outbound_queue.h"
#include "metrics/metrics.h"

namespace qcla::metrics {

class CountingSink final : public RecordSink {
 public:
  // REQUIRES: `inner` and `metrics` outlive the sink.
  CountingSink(RecordSink& inner, Metrics& metrics, SourceKind kind)
      : inner_(inner), metrics_(metrics), kind_(kind) {}

  bool Append(LogMessage message) override {
    uint64_t bytes = message.Message.size();
    bool ok = inner_.Append(std::move(message));
    if (ok) counted(1, bytes);
    return ok;
  }

  bool TryAppend(LogMessage&& message) override {
    uint64_t bytes = message.Message.size();
    bool ok = inner_.TryAppend(std::move(message));
    if (ok) counted(1, bytes);
    return ok;
  }

  bool closing() const override { return inner_.closing(); }

  Admission AppendBatch(std::vector<LogMessage>& records, const SourcePosition* position,
                        bool wait) override {
    uint64_t n = records.size();
    uint64_t bytes = 0;
    for (const LogMessage& r : records) bytes += r.Message.size();
    Admission a = inner_.AppendBatch(records, position, wait);
    if (a == Admission::kAccepted) counted(n, bytes);
    return a;
  }

 private:
  void counted(uint64_t records, uint64_t bytes) {
    metrics_.Accepted(kind_, records);
    metrics_.AcceptedBytes(kind_, bytes);
  }

  RecordSink& inner_;
  Metrics& metrics_;
  const SourceKind kind_;
};

}  // namespace qcla::metrics
