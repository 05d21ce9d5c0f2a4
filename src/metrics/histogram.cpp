/*
 * Keeps one non-cumulative count per bucket plus a running sum in nanoseconds, so Observe touches
 * a single bucket. Render adds the buckets up at scrape time into cumulative samples.
 */
#include "metrics/histogram.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/check.h"

namespace qcla::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  QCLA_DCHECK(!bounds_.empty() && std::is_sorted(bounds_.begin(), bounds_.end()));
}

void Histogram::Observe(double seconds) {
  // The negated test also catches NaN, which compares false with everything; both land in the
  // first bucket.
  if (!(seconds >= 0)) seconds = 0;  // a clock step back, or NaN
  // lower_bound finds the first bound not below the value, so a value equal to a bound counts
  // under it. With bounds {0.1, 1}, 0.1 goes to slot 0, 0.5 to slot 1 and 2 to slot 2, which is
  // +Inf.
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) -
                                 bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in integer nanoseconds so that it can be a relaxed fetch_add; 0.25 s adds
  // 250000000.
  sumNanos_.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e9)),
                      std::memory_order_relaxed);
}

void Histogram::Render(Exposition& e, std::string_view name, std::string_view help) const {
  e.Family(name, "histogram", help);
  uint64_t cumulative = 0;
  // The `<=` includes the slot above every bound, which is written as "+Inf".
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    std::string le = i < bounds_.size() ? fmt::format("{}", bounds_[i]) : "+Inf";
    e.SuffixSample("_bucket", {{"le", le}}, cumulative);
  }
  e.SuffixSample("_sum", {},
                 static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9);
  // The count is the last cumulative value, so it always equals the +Inf bucket read in this same
  // Render.
  e.SuffixSample("_count", {}, cumulative);
}

}  // namespace qcla::metrics
