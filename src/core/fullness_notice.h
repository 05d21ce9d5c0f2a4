// FullnessNotice: decides when a bounded queue's filling up and emptying are
// worth a line in the agent log. One notice when it becomes full, one when
// it has room again, and at most one such pair a minute, so that a queue
// that keeps touching its bound does not flood the log: a "full" within the
// minute after the last one is held back, and given by the next Full call
// once the minute is over if the queue is still (or again) full then.
//
// Thread-safety: none; the queue calls it under its own lock.
#pragma once

#include <chrono>
#include <optional>

namespace qcla {

class FullnessNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kInterval{1};

  // The queue found no room: true when that is to be said now.
  bool Full(Clock::time_point now) {
    if (full_) return false;
    if (lastFull_ && now - *lastFull_ < kInterval) return false;
    full_ = true;
    lastFull_ = now;
    return true;
  }
  // The queue took a record: true when "room again" is to be said now,
  // which is only after a "full" that was said.
  bool Room() {
    if (!full_) return false;
    full_ = false;
    return true;
  }

 private:
  bool full_ = false;  // "full" was said, "room" not yet
  std::optional<Clock::time_point> lastFull_;
};

}  // namespace qcla
