#include "metrics/histogram.h"

#include <gtest/gtest.h>

namespace qcla::metrics {
namespace {

// Buckets are cumulative and inclusive of their bound; what passes every
// bound counts only in +Inf; the sum and count follow every observation.
TEST(HistogramTest, RendersCumulativeInclusiveBuckets) {
  Histogram h({0.001, 0.5, 30});
  for (double s : {0.0005, 0.001, 0.2, 0.5, 31.0, -1.0}) h.Observe(s);
  Exposition e("p_");
  h.Render(e, "request_duration_seconds", "Times.");
  EXPECT_EQ(e.text(),
            "# HELP p_request_duration_seconds Times.\n"
            "# TYPE p_request_duration_seconds histogram\n"
            "p_request_duration_seconds_bucket{le=\"0.001\"} 3\n"
            "p_request_duration_seconds_bucket{le=\"0.5\"} 5\n"
            "p_request_duration_seconds_bucket{le=\"30\"} 5\n"
            "p_request_duration_seconds_bucket{le=\"+Inf\"} 6\n"
            "p_request_duration_seconds_sum 31.7015\n"
            "p_request_duration_seconds_count 6\n");
}

}  // namespace
}  // namespace qcla::metrics
