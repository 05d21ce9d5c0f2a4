// The agent's own diagnostic log: one process-wide root logger, a table of
// named loggers that only the level specification creates, and one writer.
//
// Lines read "YYYY-MM-DD hh:mm:ss LEVEL  file.cpp:42 message\n" (UTC; the
// logger name between the two spaces is the root's empty name). Each line is
// written with a single write() under one process-wide lock, so lines of
// different threads never mix; write errors are ignored.
//
// Thread-safety: everything here may be called from any thread. Levels are
// meant to be set once at start-up, before other threads exist.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "logging/level.h"

namespace qcla::logging {

// Whether a message at `level` would be written (effective root level).
bool Enabled(Level level);

// Formats and writes one line. Callers check Enabled first (the macros do).
void Write(Level level, const char* file, int line, std::string_view message);

// The root's level (never kUnspecified).
Level RootLevel();

// Applies a level specification. An invalid specification changes nothing
// and gives its parse error (which the agent does not report).
Status ApplyLevelSpec(std::string_view spec);

// Opens `path` for appending, without creating or truncating it, and makes
// it the destination for the rest of the process. Fails with "open PATH:
// reason", leaving the destination as it was.
Status SwitchToFile(const char* path);

// Opens the file that SwitchToFile switched to again, by its path, and
// makes it the destination: after a rotation moved the file away, the lines
// go to the new one. A missing file is created (mode 0640). On failure the
// destination stays as it was and the error is "open PATH: reason".
// Does nothing while the destination is not a file of SwitchToFile.
Status ReopenFile();

// For tests only:
// Back to the start-up state: root at WARNING, no named loggers, standard
// error as destination.
void ResetForTest();
// Writes every later line to `fd` instead of the current destination. The
// logger does not own the descriptor. Standard error (2) at start.
void SetDestinationForTest(int fd);
// The effective level of a named logger (its own, else its parent's, ...).
// Nothing is logged through named loggers, so only tests ask.
Level EffectiveLevelForTest(std::string_view name);

}  // namespace qcla::logging

#define QCLA_LOG(level, ...)                                                                     \
  do {                                                                                           \
    if (::qcla::logging::Enabled(level))                                                         \
      ::qcla::logging::Write(level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));             \
  } while (0)

#define LOG_TRACE(...) QCLA_LOG(::qcla::logging::Level::kTrace, __VA_ARGS__)
#define LOG_DEBUG(...) QCLA_LOG(::qcla::logging::Level::kDebug, __VA_ARGS__)
#define LOG_INFO(...) QCLA_LOG(::qcla::logging::Level::kInfo, __VA_ARGS__)
#define LOG_WARNING(...) QCLA_LOG(::qcla::logging::Level::kWarning, __VA_ARGS__)
#define LOG_ERROR(...) QCLA_LOG(::qcla::logging::Level::kError, __VA_ARGS__)
#define LOG_CRITICAL(...) QCLA_LOG(::qcla::logging::Level::kCritical, __VA_ARGS__)
