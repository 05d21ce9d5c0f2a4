// Source: something the server launched that gathers records (tail workers,
// report directory watchers, slow query pollers, the intake endpoint). The
// server keeps each one and stops it on Close.
#pragma once

namespace qcla {

class Source {
 public:
  virtual ~Source() = default;
  // Stops taking input, queues what was already read (through the sink's
  // append, which gives up only when the queue is full while stopping), and
  // returns once every thread of the source has ended. Called once, from
  // the main thread, after the outbound queue was marked as stopping.
  virtual void Stop() = 0;
};

}  // namespace qcla
