// The process's own figures for the standard process_* metrics, read from
// /proc at scrape time (nothing is kept between scrapes).
//
// Thread-safety: a free function.
#pragma once

#include <cstdint>

namespace qcla::metrics {

struct ProcessStats {
  uint64_t residentBytes = 0;
  double cpuSeconds = 0;        // user plus system time
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;          // the soft limit on open descriptors
  double startTimeSeconds = 0;  // since the epoch
};

// What cannot be read stays 0.
ProcessStats ReadProcessStats();

}  // namespace qcla::metrics
