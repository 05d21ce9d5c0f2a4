// The last line of defence of every thread the agent starts: an exception
// that escapes a thread's function would end the whole process through
// std::terminate and lose every record in memory, without a word about
// why. Thread bodies run through RunGuarded, which turns any exception
// (std::bad_alloc included) into a CRITICAL line naming the thread and the
// reason; the caller then carries on or stops cleanly, as fits the thread.
//
// Thread-safety: free functions; safe from any thread.
#pragma once

#include <exception>
#include <string_view>

#include "logging/logger.h"

namespace qcla {

// Runs `fn()`. Returns true when it returned, false when it threw; the
// exception was then logged at CRITICAL as "WHAT failed: REASON; NEXT".
template <typename F>
bool RunGuarded(std::string_view what, std::string_view next, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    LOG_CRITICAL("{} failed: {}; {}", what, e.what(), next);
  } catch (...) {
    LOG_CRITICAL("{} failed: an unknown exception; {}", what, next);
  }
  return false;
}

}  // namespace qcla
