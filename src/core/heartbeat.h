// Heartbeat: a loop's promise to show life again by a given moment. Before
// each step the loop beats with how long that step may take (a sleep until
// its deadline, a request within its time limit, plus a margin); a watcher
// that finds the moment passed knows the loop is stuck. A loop that waits
// for something watched on its own (room in the queue, which delivery
// makes) pauses its promise until its next beat.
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
  void Pause() { due_.store(kNever, std::memory_order_relaxed); }
  bool Alive(Clock::time_point now = Clock::now()) const {
    return now.time_since_epoch().count() <= due_.load(std::memory_order_relaxed);
  }
  // Alive, or late by less than `grace`.
  bool AliveWithin(Clock::duration grace, Clock::time_point now = Clock::now()) const {
    return Alive(now - grace);
  }

  // Pauses the promise for a scope (a wait for room in the queue), then
  // promises the next beat within `after`.
  class Paused {
   public:
    Paused(Heartbeat& h, Clock::duration after) : h_(h), after_(after) { h_.Pause(); }
    ~Paused() { h_.Beat(after_); }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;

   private:
    Heartbeat& h_;
    const Clock::duration after_;
  };

 private:
  // Alive until the loop's first beat says for how long.
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> due_{kNever};
};

}  // namespace qcla
