// A place in the spool: a segment's sequence number and a byte offset in it,
// always at a record boundary. Cursors order as the records do.
//
// Thread-safety: a plain value.
#pragma once

#include <compare>
#include <cstdint>

namespace qcla::spool {

struct Cursor {
  uint64_t segment = 0;
  uint64_t offset = 0;
  auto operator<=>(const Cursor&) const = default;
};

}  // namespace qcla::spool
