// Counts of what happens to followed files (rotations, truncations, opens
// that fail, lines cut at the record bound, stretches skipped), kept for
// the whole process: they happen deep in the followers, where nothing of
// the metrics reaches, and a scrape reads them. One relaxed add each.
//
// Thread-safety: any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qcla {

enum class FileEvent { kRotated, kTruncated, kOpenFailed, kCut, kGapSkipped };
inline constexpr size_t kFileEvents = 5;

namespace detail {
inline std::array<std::atomic<uint64_t>, kFileEvents> fileEvents{};
}  // namespace detail

inline void CountFileEvent(FileEvent e) {
  detail::fileEvents[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
}

inline uint64_t FileEvents(FileEvent e) {
  return detail::fileEvents[static_cast<size_t>(e)].load(std::memory_order_relaxed);
}

}  // namespace qcla
