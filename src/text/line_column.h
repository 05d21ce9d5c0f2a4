// Positions in a text for messages: the line and column of a byte offset,
// as the configuration readers name where a file is malformed.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <string_view>

namespace qcla::text {

struct LineColumn {
  size_t line = 1;    // from 1
  size_t column = 1;  // from 1, counted in bytes
};

// The line and column of byte `offset` of `text`: lines end at '\n', and an
// offset past the end counts as the end.
LineColumn LineColumnAt(std::string_view text, size_t offset);

}  // namespace qcla::text
