#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "sys/fd.h"
#include "text/path.h"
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
sys::Fd ownedFile;                // guarded by writeMu; the agent log once switched
std::string ownedPath;            // guarded by writeMu; its path, for ReopenFile

std::string_view SourceFileName(const char* file) {
  return file == nullptr ? "???" : text::BaseName(file);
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
                                SourceFileName(file), file == nullptr ? 0 : line);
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

Level EffectiveLevelForTest(std::string_view name) {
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

Status ApplyLevelSpec(std::string_view spec) {
  auto entries = ParseLevelSpec(spec);
  if (!entries) return entries.error();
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
  return {};
}

void SetDestinationForTest(int fd) {
  std::lock_guard lock(writeMu);
  destination = fd;
}

Status SwitchToFile(const char* path) {
  sys::Fd fd(::open(path, O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return Error::FromErrno("open", path);
  std::lock_guard lock(writeMu);
  destination = fd.get();
  ownedFile = std::move(fd);
  ownedPath = path;
  return {};
}

Status ReopenFile() {
  std::string path;
  {
    std::lock_guard lock(writeMu);
    if (!ownedFile) return {};
    path = ownedPath;
  }
  // Opened outside the lock, so that a slow file system holds up no line.
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!fd) return Error::FromErrno("open", path);
  std::lock_guard lock(writeMu);
  if (!ownedFile) return {};  // reset meanwhile
  destination = fd.get();
  ownedFile = std::move(fd);
  return {};
}

void ResetForTest() {
  rootLevel.store(static_cast<int>(Level::kWarning));
  {
    std::lock_guard lock(tableMu);
    Table().clear();
  }
  std::lock_guard lock(writeMu);
  ownedFile.Reset();
  ownedPath.clear();
  destination = STDERR_FILENO;
}

}  // namespace qcla::logging
