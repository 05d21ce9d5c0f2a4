// Following files under load, measured in-process: the files loop and its
// tail workers feed an outbound queue that a drain thread empties (standing
// in for delivery), while writer processes append numbered ~120-byte lines
// in 1 MiB writes. Prints, per scenario, lines/s from the first write to the
// last record queued, the agent side's CPU microseconds per line
// (user+system of this process, writers and the drain thread excluded),
// peak and idle RSS; and as
// the floor, `cat` of the same file to /dev/null.
//
// Each scenario runs in a child process of its own, so that its peak RSS is
// its own. Usage: tail_follow_bench [lines]  (default 1000000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/outbound_queue.h"
#include "core/worker_registry.h"
#include "follower/files_loop.h"
#include "sources/tail_files.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

std::string Line(long n) {
  char buf[160];
  int len = std::snprintf(buf, sizeof buf,
                          "2026-12-15T05:00:00Z host app[1234]: request %09ld served in 12 ms "
                          "status=200 bytes=5120 path=/api/v1/items agent=bench\n",
                          n);
  return std::string(buf, static_cast<size_t>(len));
}

// A writer process appending lines [0, lines) to `path` in 1 MiB writes.
pid_t SpawnWriter(const std::string& path, long lines) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  std::string buf;
  for (long n = 0; n < lines; ++n) {
    buf += Line(n);
    if (buf.size() >= (1 << 20) || n + 1 == lines) {
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) _exit(1);
      buf.clear();
    }
  }
  _exit(0);
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
  long idleKb = 0;
  long peakKb = 0;
};

// Follows `files` fresh files while writers append `lines` lines in total.
Figures Follow(const std::string& dir, int files, long lines, bool write) {
  qcla::Config config;
  config.AwsInstanceId = "i-0123456789abcdef0";
  config.Hostname = "bench-host";
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(dir + "/f" + std::to_string(i) + ".log");
    ::close(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    config.Files.push_back({paths.back(), "5f1b7a34-0c1e-4a55-9d39-6a3a4c3c1f00", ""});
  }
  qcla::OutboundQueue queue;
  qcla::InMemoryRegistry registry;
  qcla::follower::FilesLoop loop;
  if (loop.Start()) std::abort();
  auto source = qcla::tailFiles(config, queue, registry, loop);
  loop.Call([] {});
  loop.Call([] {});

  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  std::atomic<double> drainCpu{0};
  std::atomic<bool> measuring{false};
  std::thread drain([&] {
    double mark = 0;
    while (!stop) {
      if (measuring && mark == 0) mark = ThreadCpuSeconds();
      auto got = queue.TakeAll();
      size_t bytes = 0;
      for (auto& m : got) bytes += m.ByteSize();
      queue.Release(bytes);
      received += static_cast<long>(got.size());
      if (got.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (mark != 0) drainCpu = ThreadCpuSeconds() - mark;
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Figures f;
  f.idleKb = StatusKb("VmRSS:");
  measuring = true;
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  if (write) {
    std::vector<pid_t> writers;
    for (auto& p : paths) writers.push_back(SpawnWriter(p, lines / files));
    long want = (lines / files) * files;
    while (received < want) std::this_thread::sleep_for(std::chrono::microseconds(500));
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (pid_t w : writers) waitpid(w, nullptr, 0);
  } else {
    // Long enough to include one poll of every file.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    f.seconds = 11;
  }
  // The drain thread stands in for delivery; its own CPU is not counted.
  f.cpu = CpuSeconds(RUSAGE_SELF) - cpu0 - drainCpu;
  f.peakKb = StatusKb("VmHWM:");
  stop = true;
  drain.join();
  source->Stop();
  loop.Stop();
  return f;
}

// `cat file > /dev/null`: user+system CPU and wall time.
void CatFloor(const std::string& path, long lines) {
  double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(pid, nullptr, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  std::printf("%-22s %12.0f %12.3f %10s %10s\n", "floor: cat > /dev/null", lines / secs,
              cpu * 1e6 / static_cast<double>(lines), "-", "-");
}

int RunScenario(const std::string& dir, const std::string& name, long lines) {
  if (name == "idle1000") {
    Figures f = Follow(dir, 1000, 0, false);
    std::printf("%-22s %12s %12s %10.1f %10.1f   (CPU %.1f ms over 11 s idle)\n",
                "1000 idle files", "-", "-", f.idleKb / 1024.0, f.peakKb / 1024.0, f.cpu * 1e3);
    return 0;
  }
  int files = name == "files8" ? 8 : 1;
  Figures f = Follow(dir, files, lines, true);
  std::printf("%-22s %12.0f %12.3f %10.1f %10.1f\n",
              files == 1 ? "1 file" : "8 files", lines / f.seconds,
              f.cpu * 1e6 / static_cast<double>(lines), f.idleKb / 1024.0, f.peakKb / 1024.0);
  if (files == 1) CatFloor(dir + "/f0.log", lines);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tail_bench_XXXXXX";
  std::vector<char> dirBuf(pattern.begin(), pattern.end());
  dirBuf.push_back('\0');
  if (!mkdtemp(dirBuf.data())) return 1;
  std::string dir = dirBuf.data();
  std::printf("%-22s %12s %12s %10s %10s\n", "scenario", "lines/s", "CPU us/line", "idle MB",
              "peak MB");
  std::fflush(stdout);
  for (const char* name : {"file1", "files8", "idle1000"}) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string sub = dir + "/" + name;
      mkdir(sub.c_str(), 0755);
      int rc = RunScenario(sub, name, lines);
      std::fflush(stdout);
      _exit(rc);
    }
    waitpid(pid, nullptr, 0);
  }
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str());
}
