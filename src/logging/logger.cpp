#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "text/time_format.h"

namespace qcla::logging {

namespace {

std::atomic<int> rootLevel{static_cast<int>(Level::kWarning)};

// Named loggers exist only through the level specification; nothing is
// logged through them, but their levels and parents are kept as specified.
std::mutex tableMu;
std::map<std::string, Level, std::less<>>& Table() {
  static std::map<std::string, Level, std::less<>> table;
  return table;
}

std::mutex writeMu;
int destination = STDERR_FILENO;  // guarded by writeMu
int ownedFile = -1;               // guarded by writeMu

std::string_view BaseName(const char* file) {
  if (file == nullptr) return "???";
  std::string_view f(file);
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// REQUIRES: tableMu held. Creates `name` and its missing ancestors.
void Ensure(const std::string& name) {
  auto& table = Table();
  if (table.contains(name)) return;
  table.emplace(name, Level::kUnspecified);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) Ensure(name.substr(0, dot));
}

}  // namespace

bool Enabled(Level level) {
  int l = static_cast<int>(level);
  return l >= static_cast<int>(Level::kTrace) && l <= static_cast<int>(Level::kCritical) &&
         l >= rootLevel.load(std::memory_order_relaxed);
}

void Write(Level level, const char* file, int line, std::string_view message) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string out = fmt::format("{} {}  {}:{} ", text::FormatDateTime(now), LevelName(level),
                                BaseName(file), file == nullptr ? 0 : line);
  out.append(message);
  out.push_back('\n');
  std::lock_guard lock(writeMu);
  size_t done = 0;
  // One write in the normal case; a short write (a pipe near full) is
  // finished rather than leaving half a line.
  while (done < out.size()) {
    ssize_t n = ::write(destination, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

Level RootLevel() { return static_cast<Level>(rootLevel.load()); }

Level EffectiveLevel(std::string_view name) {
  std::lock_guard lock(tableMu);
  std::string current(name);
  while (true) {
    auto it = Table().find(current);
    if (it != Table().end() && it->second != Level::kUnspecified) return it->second;
    size_t dot = current.rfind('.');
    if (dot == std::string::npos) return RootLevel();
    current.resize(dot);
  }
}

bool ApplyLevelSpec(std::string_view spec) {
  auto entries = ParseLevelSpec(spec);
  if (!entries) return false;
  std::lock_guard lock(tableMu);
  for (const auto& e : *entries) {
    if (e.root) {
      Level l = e.level == Level::kUnspecified ? Level::kWarning : e.level;
      rootLevel.store(static_cast<int>(l));
    } else {
      Ensure(e.name);
      Table()[e.name] = e.level;
    }
  }
  return true;
}

void SetDestination(int fd) {
  std::lock_guard lock(writeMu);
  destination = fd;
}

std::string SwitchToFile(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fmt::format("open {}: {}", path, std::strerror(errno));
  std::lock_guard lock(writeMu);
  if (ownedFile >= 0) ::close(ownedFile);
  ownedFile = fd;
  destination = fd;
  return {};
}

void ResetForTest() {
  rootLevel.store(static_cast<int>(Level::kWarning));
  {
    std::lock_guard lock(tableMu);
    Table().clear();
  }
  std::lock_guard lock(writeMu);
  if (ownedFile >= 0) ::close(ownedFile);
  ownedFile = -1;
  destination = STDERR_FILENO;
}

}  // namespace qcla::logging
