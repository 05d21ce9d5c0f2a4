// CountingSink: stands between one kind of source and the queue and counts
// what it accepts (and, for the intake, what it refuses for want of room).
// One relaxed add per append call; nothing else changes.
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

  bool append(LogMessage message) override {
    bool ok = inner_.append(std::move(message));
    if (ok) metrics_.Accepted(kind_, 1);
    return ok;
  }

  bool tryAppend(LogMessage&& message) override {
    bool ok = inner_.tryAppend(std::move(message));
    if (ok) {
      metrics_.Accepted(kind_, 1);
    } else if (kind_ == SourceKind::kIntake) {
      metrics_.IntakeRefused();
    }
    return ok;
  }

  bool closing() const override { return inner_.closing(); }

  Admission appendBatch(std::vector<LogMessage>& records, const SourcePosition* position,
                        bool wait) override {
    uint64_t n = records.size();
    Admission a = inner_.appendBatch(records, position, wait);
    if (a == Admission::kAccepted) {
      metrics_.Accepted(kind_, n);
    } else if (a == Admission::kFull && kind_ == SourceKind::kIntake) {
      metrics_.IntakeRefused();
    }
    return a;
  }

 private:
  RecordSink& inner_;
  Metrics& metrics_;
  const SourceKind kind_;
};

}  // namespace qcla::metrics
