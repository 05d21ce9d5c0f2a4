// Histogram: how a duration is distributed, in fixed buckets, for a scrape
// (a cumulative `_bucket` sample per upper bound and +Inf, `_sum`, `_count`).
// Observing is a few relaxed atomic adds, so any thread may observe without
// waiting; a scrape that runs meanwhile may see an observation in the count
// a moment before it shows in the sum.
//
// Thread-safety: Observe from any thread; Render from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace qcla::metrics {

class Histogram {
 public:
  // REQUIRES: `bounds` (upper bounds, in seconds) ascending and not empty.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double seconds);

  // The family `name` of type histogram, with its samples.
  void Render(Exposition& e, std::string_view name, std::string_view help) const;

 private:
  const std::vector<double> bounds_;
  // Observations per bucket (not cumulative); the last is above every bound.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> sumNanos_{0};
};

}  // namespace qcla::metrics
