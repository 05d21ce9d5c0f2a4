// Source: something the server launched that gathers records (tail workers,
// report directory watchers, slow query pollers, the intake endpoint). The
// server keeps each one and stops it on Close.
#pragma once

#include <string>
#include <vector>

#include "core/heartbeat.h"

namespace qcla {

// A long-lived loop of a source, for the watchers that tell a stuck agent.
struct LoopHeartbeat {
  std::string name;  // as the health reason and the log name it
  const Heartbeat* heartbeat;
};

class Source {
 public:
  virtual ~Source() = default;
  // Stops taking input, queues what was already read (through the sink's
  // Append, which gives up only when the queue is full while stopping), and
  // returns once every thread of the source has ended. Called once, from
  // the main thread, after the outbound queue was marked as stopping.
  virtual void Stop() = 0;
  // Adds the heartbeat of each loop the source runs; each beats at least
  // every few seconds while the loop is well (an idle loop from its wait).
  virtual void Heartbeats(std::vector<LoopHeartbeat>& out) const { (void)out; }
};

}  // namespace qcla
