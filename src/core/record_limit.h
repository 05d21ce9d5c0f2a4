// The one bound on a record's message, for every source: a followed line or
// group, a report file, a slow query entry, an intake message. A longer text
// is cut (or, for the intake, refused) where its source says so; nothing
// allocates for a message from a size it has not checked against this bound.
#pragma once

#include <cstddef>

namespace qcla {

inline constexpr size_t kMaxMessageBytes = 1 << 20;

}  // namespace qcla
