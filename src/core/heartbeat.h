// Heartbeat: a loop's promise to show life again by a given moment. Before
// each step the loop beats with how long that step may take (a sleep until
// its deadline, a request within its time limit, plus a margin); a watcher
// that finds the moment passed knows the loop is stuck.
//
// Thread-safety: Beat from the loop's thread, Alive from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace qcla {

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  void Beat(Clock::duration nextWithin, Clock::time_point now = Clock::now()) {
    due_.store((now + nextWithin).time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool Alive(Clock::time_point now = Clock::now()) const {
    return now.time_since_epoch().count() <= due_.load(std::memory_order_relaxed);
  }

 private:
  // Alive until the loop's first beat says for how long.
  std::atomic<Clock::rep> due_{std::numeric_limits<Clock::rep>::max()};
};

}  // namespace qcla
