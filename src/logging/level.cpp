/*
 * Turns level words and level specifications into Level values, and Level values into printed
 * names. ParseLevelSpec splits the text into entries and hands each level word to ParseLevel.
 * Every refusal goes through InvalidEntry, which quotes the whole raw entry rather than only the
 * bad part.
 */
#include "logging/level.h"

#include <fmt/format.h>

#include "text/ascii_case.h"
#include "text/quote.h"
#include "text/trim.h"

namespace qcla::logging {

namespace {

using text::Lower;

Error InvalidEntry(std::string_view entry) {
  return Error::Msg(fmt::format("invalid level specification entry {}", text::Quote(entry)));
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kUnspecified: return "UNSPECIFIED";
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARNING";
    case Level::kError: return "ERROR";
    case Level::kCritical: return "CRITICAL";
  }
  // Reached only by a value outside the enumerators, such as a Level cast from 9; it prints as
  // UNSPECIFIED.
  return "UNSPECIFIED";
}

std::optional<Level> ParseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"unspecified", Level::kUnspecified}, {"trace", Level::kTrace},
      {"debug", Level::kDebug},             {"info", Level::kInfo},
      {"warn", Level::kWarning},            {"warning", Level::kWarning},
      {"error", Level::kError},             {"critical", Level::kCritical},
  };
  // Lowered once, so "WARN", "Warn" and "warning" all match the lower-case table.
  std::string lower = Lower(text);
  for (const auto& [word, level] : kWords) {
    if (lower == word) return level;
  }
  return std::nullopt;
}

Result<std::vector<LevelEntry>> ParseLevelSpec(std::string_view spec) {
  std::vector<LevelEntry> entries;
  size_t start = 0;
  // The `<=` lets the text after the last separator be read. For "a=info;" (size 7), the first
  // pass takes "a=info" and sets start to 7. The second pass takes the empty entry and skips it,
  // and start becomes 8, which ends the loop. An empty spec yields an empty list.
  while (start <= spec.size()) {
    size_t end = spec.find_first_of(";:", start);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view entry = spec.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return Fail(InvalidEntry(entry));
    std::string_view name = text::TrimSpace(entry.substr(0, eq));
    std::string_view levelText = text::TrimSpace(entry.substr(eq + 1));
    // "a=" and "=info" fail here once trimmed, while " " without '=' already failed above, since
    // only entries of zero length are skipped.
    if (name.empty() || levelText.empty()) return Fail(InvalidEntry(entry));
    auto level = ParseLevel(levelText);
    if (!level) return Fail(InvalidEntry(entry));
    bool root = name == "<root>";
    // Only the exact "<root>" is kept verbatim; every other name is folded to lower case.
    entries.push_back({root, root ? std::string(name) : Lower(name), *level});
  }
  return entries;
}

}  // namespace qcla::logging
