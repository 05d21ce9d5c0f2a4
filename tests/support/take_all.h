// Every record of an outbound queue as one sequence, for tests that inspect
// what the sources queued: the delivery loop's TakeBlocks, flattened.
#pragma once

#include <vector>

#include "core/outbound_queue.h"

namespace qcla::testing {

// Takes every queued record, in queue order (see OutboundQueue::TakeBlocks:
// their bytes stay counted until Release).
inline std::vector<LogMessage> TakeAll(OutboundQueue& queue) {
  std::vector<RecordBlock> blocks = queue.TakeBlocks();
  size_t n = 0;
  for (const RecordBlock& b : blocks) n += b.size();
  std::vector<LogMessage> all;
  all.reserve(n);
  for (RecordBlock& b : blocks) {
    for (LogMessage& m : b) all.push_back(std::move(m));
  }
  return all;
}

}  // namespace qcla::testing
