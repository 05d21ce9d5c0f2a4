// Levels of the agent's own diagnostic log, and the level specification
// ("<root>=TRACE") that sets them. Entries for other names are accepted
// but change nothing written: every line goes through the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qcla::logging {

enum class Level : int {
  kUnspecified = 0,
  kTrace = 1,
  kDebug = 2,
  kInfo = 3,
  kWarning = 4,
  kError = 5,
  kCritical = 6,
};

// The upper-case name printed in a line ("TRACE" ... "CRITICAL").
std::string_view LevelName(Level level);

// Parses one level word, ignoring case; WARN and WARNING both give kWarning.
std::optional<Level> ParseLevel(std::string_view text);

// One parsed entry of a level specification. Only the exact lower-case
// "<root>" names the root; any other name (also "<ROOT>") is a named logger,
// folded to lower case.
struct LevelEntry {
  bool root = false;
  std::string name;
  Level level = Level::kUnspecified;
};

// Parses a whole specification: entries split at ';' and ':', empty entries
// skipped, each "name=level" stripped of white space. Fails, naming the
// first invalid entry, when any entry is invalid; an empty list when there
// are no entries.
[[nodiscard]] Result<std::vector<LevelEntry>> ParseLevelSpec(std::string_view spec);

}  // namespace qcla::logging
