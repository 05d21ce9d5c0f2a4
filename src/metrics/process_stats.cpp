#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sys/whole_file.h"

namespace qcla::metrics {

namespace {

std::string ReadProc(const char* path) {
  auto text = sys::ReadWholeFile(path, 1 << 16);
  return text ? std::move(text->content) : std::string();
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
uint64_t BootTime() {
  std::string stat = ReadProc("/proc/stat");
  size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  return std::strtoull(stat.c_str() + at + 7, nullptr, 10);
}

uint64_t CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // not the directory's own descriptor
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));

  // The command name (field 2) may hold spaces and parentheses: the fields
  // that follow are counted from the last ')'.
  std::string stat = ReadProc("/proc/self/stat");
  size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    unsigned long long utime = 0, stime = 0, start = 0;
    // Fields 14, 15 and 22; the scan starts at field 3.
    if (std::sscanf(stat.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d "
                    "%*d %*d %llu",
                    &utime, &stime, &start) == 3) {
      s.cpuSeconds = static_cast<double>(utime + stime) / ticks;
      s.startTimeSeconds = static_cast<double>(BootTime()) + static_cast<double>(start) / ticks;
    }
  }
  std::string statm = ReadProc("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) == 2) {
    s.residentBytes = resident * page;
    s.virtualBytes = size * page;
  }
  s.openFds = CountOpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    s.maxFds = limit.rlim_cur;
  }
  return s;
}

}  // namespace qcla::metrics
