// LoopWatch: the long-lived loops of the agent and whether each still shows
// progress. The watchdog pings and /health ask it; a loop counts as stuck
// once it is late by stuckAfter on the promise of its heartbeat (or, for
// the loops that answer on their own, once its check says so).
//
// Thread-safety: every member from any thread; the checks never wait on a
// loop (each reads an atomic, or posts a probe and reads one).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/heartbeat.h"
#include "core/source.h"

namespace qcla {

class LoopWatch {
 public:
  static constexpr std::chrono::seconds kStuckAfter{60};

  explicit LoopWatch(std::chrono::seconds stuckAfter = kStuckAfter) : stuckAfter_(stuckAfter) {}

  std::chrono::seconds stuckAfter() const { return stuckAfter_; }

  // A loop with a check of its own: `alive` is given the time allowed.
  void Add(std::string name, std::function<bool(std::chrono::seconds stuckAfter)> alive) {
    std::lock_guard lock(mu_);
    loops_.push_back(Loop{std::move(name), std::move(alive)});
  }
  // A loop that beats a heartbeat. REQUIRES: it outlives the watch's use.
  void Add(const LoopHeartbeat& loop) {
    const Heartbeat* h = loop.heartbeat;
    Add(loop.name, [h](std::chrono::seconds after) { return h->AliveWithin(after); });
  }

  // The names of the loops stuck now, in the order they were added.
  std::vector<std::string> Stuck() {
    std::lock_guard lock(mu_);
    std::vector<std::string> stuck;
    for (const Loop& loop : loops_) {
      if (!loop.alive(stuckAfter_)) stuck.push_back(loop.name);
    }
    return stuck;
  }

 private:
  struct Loop {
    std::string name;
    std::function<bool(std::chrono::seconds)> alive;
  };
  const std::chrono::seconds stuckAfter_;
  std::mutex mu_;  // also makes the checks one at a time, as FilesLoop::Responsive needs
  std::vector<Loop> loops_;
};

}  // namespace qcla
