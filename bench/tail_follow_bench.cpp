// Following files under load, measured twice: in-process (the files loop and
// its tail workers feed an outbound queue that a drain thread empties,
// standing in for delivery), and end to end (the agent binary delivering to
// the local receiver, which counts), while writer processes append numbered
// ~120-byte lines in 1 MiB writes. Prints, per scenario, lines/s from the first write to the
// last record queued, the agent side's CPU microseconds per line
// (user+system of this process, writers and the drain thread excluded),
// peak and idle RSS; and as
// the floor, `cat` of the same file to /dev/null.
//
// The pattern scenarios follow 999 idle files through one `*.log` entry
// (a pattern follows at most 1,000 files), then create the 1,000th matching
// file with one line and print the time
// from its creation to that line being queued (in-process) or counted by
// the receiver (end to end; that includes the wait for the delivery loop's
// next 5 s flush).
//
// With the disk spool: file1spool feeds a spool-backed queue in process (a
// sync thread as the agent runs, once a second) and adds the spool's own
// figures: bytes written to disk per record, write calls per record and
// fsyncs per second. The agent scenarios run with a data directory (spool
// on); agent1mem and agent8mem with an empty one (memory only). The agent
// rows add the bytes the agent process wrote to disk per record
// (/proc/PID/io write_bytes: segments, checkpoints and its own log), the
// ingest requests the receiver counted, their mean time from the agent's
// request_duration_seconds, and the agent's context switches per request
// (every hand-over between its threads is one, and on a virtual machine
// each wake-up of an idle CPU costs tens of microseconds).
//
// agentdrain: the agent follows one file while the service answers every
// batch 503, until `lines` records wait in its spool; it is stopped and
// started again in front of a service that takes them. The row gives the
// time from that start to the last record received, and the CPU and peak
// RSS of the second run.
//
// QCLA_BENCH_DELAY_MS in the environment makes the receiver answer each
// batch that many milliseconds late (a far log service) in the agent
// scenarios.
//
// Each scenario runs in a child process of its own, so that its peak RSS is
// its own. Usage: tail_follow_bench [lines [scenario...]]  (default 1000000,
// every scenario: file1 file1spool files8 idle1000 pattern1000 agent1
// agent1mem agent8 agent8mem agentidle1000 agentpattern1000; agentdrain,
// the drain of a spool after an outage, only when named)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "core/outbound_queue.h"
#include "files/files_loop.h"
#include "spool/spool.h"
#include "spool/spooled_queue.h"
#include "sources/tail/tail_files.h"
#include "sources/tail/worker_registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qcla::bench;  // the process helpers

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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
  double newFileMs = 0;  // pattern: creation of a new file to its line queued
  qcla::spool::SpoolStats spool;  // file1spool only
};

// Creates `path` holding one line; returns when it was created.
Clock::time_point CreateWithOneLine(const std::string& path) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string line = Line(0);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  ::close(fd);
  return t0;
}

// Follows `files` fresh files while writers append `lines` lines in total;
// with `pattern` through one `*.log` entry instead of one entry per file.
// With `spooled` the queue is backed by a spool in dir/spool, synced once a
// second, and delivery takes from it as the agent's delivery loop does.
Figures Follow(const std::string& dir, int files, long lines, bool write, bool pattern = false,
               bool spooled = false) {
  qcla::Config config;
  config.AwsInstanceId = "i-0123456789abcdef0";
  config.Hostname = "bench-host";
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(dir + "/f" + std::to_string(i) + ".log");
    ::close(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!pattern) config.Files.push_back({paths.back(), "5f1b7a34-0c1e-4a55-9d39-6a3a4c3c1f00", ""});
  }
  if (pattern) config.Files.push_back({dir + "/*.log", "5f1b7a34-0c1e-4a55-9d39-6a3a4c3c1f00", ""});
  qcla::OutboundQueue queue;
  std::unique_ptr<qcla::spool::Spool> spool;
  std::unique_ptr<qcla::spool::SpooledQueue> spooledQueue;
  if (spooled) {
    auto opened = qcla::spool::Spool::Open({dir + "/spool"});
    if (!opened) std::abort();
    spool = std::move(*opened);
    spooledQueue = std::make_unique<qcla::spool::SpooledQueue>(*spool, queue.maxBytes());
  }
  qcla::RecordSink& sink = spooled ? static_cast<qcla::RecordSink&>(*spooledQueue)
                                   : static_cast<qcla::RecordSink&>(queue);
  qcla::tail::InMemoryRegistry registry;
  qcla::files::FilesLoop loop;
  loop.Start();
  auto source = qcla::tail::tailFiles(config, sink, registry, loop);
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
      size_t bytes = 0;
      long got = 0;
      if (spooled) {
        auto taken = spooledQueue->Take(qcla::OutboundQueue::kBlockRecords);
        if (!taken) std::abort();
        got = static_cast<long>(taken->records.size());
        spooledQueue->Delivered(*taken);
      } else {
        for (const qcla::RecordBlock& block : queue.TakeBlocks()) {
          for (const auto& m : block) bytes += m.ByteSize();
          got += static_cast<long>(block.size());
        }
        queue.Release(bytes);
      }
      received += got;
      if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (mark != 0) drainCpu = ThreadCpuSeconds() - mark;
    }
  });

  // The agent's sync thread: fdatasync and the checkpoint once a second.
  std::thread syncer([&] {
    while (spooled && !stop) {
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!spool->Sync().ok()) std::abort();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Figures f;
  f.idleKb = StatusKb("VmRSS:");
  qcla::spool::SpoolStats stats0 = spooled ? spool->stats() : qcla::spool::SpoolStats{};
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
  if (spooled) {
    qcla::spool::SpoolStats s1 = spool->stats();
    f.spool.writes = s1.writes - stats0.writes;
    f.spool.bytesWritten = s1.bytesWritten - stats0.bytesWritten;
    f.spool.syncs = s1.syncs - stats0.syncs;
  }
  if (pattern) {
    long before = received;
    auto t0 = CreateWithOneLine(dir + "/new.log");
    while (received == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
    f.newFileMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  stop = true;
  drain.join();
  syncer.join();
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


// --- End to end: the agent binary delivering to the local receiver. ---

// A figure of the receiver's /stats ("records", "ingest_requests").
long ReceiverStat(int port, const std::string& key) {
  FILE* p = popen(("curl -s http://127.0.0.1:" + std::to_string(port) + "/stats").c_str(), "r");
  if (!p) return 0;
  char buf[512] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string s(buf, n);
  std::string quoted = "\"" + key + "\":";
  size_t at = s.find(quoted);
  return at == std::string::npos ? 0 : std::atol(s.c_str() + at + quoted.size());
}

long ReceivedRecords(int port) { return ReceiverStat(port, "records"); }

// The mean time of an ingest request, from the agent's own histogram, in ms.
double MetricsFigure(int metricsPort, const std::string& name);
double MeanRequestMs(int metricsPort) {
  double count = MetricsFigure(metricsPort, "request_duration_seconds_count");
  return count > 0 ? MetricsFigure(metricsPort, "request_duration_seconds_sum") * 1e3 / count : 0;
}

// Context switches (voluntary and not) of every thread the agent has now:
// each hand-over between threads costs one.
long ContextSwitches(pid_t pid) {
  long n = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string st = ReadAll(tasks + "/" + e->d_name + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = st.find(key);
      if (at != std::string::npos) n += std::atol(st.c_str() + at + std::strlen(key));
    }
  }
  closedir(d);
  return n;
}

// With lines == 0 the agent only follows the files, idle, for 11 s; with
// `pattern` through one `*.log` entry, and then a new file is created.
// /proc/PID/io write_bytes: what the process caused to be written to disk.
long DiskBytes(pid_t pid) {
  std::string io = ReadAll("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("write_bytes:");
  return at == std::string::npos ? 0 : std::atol(io.c_str() + at + 12);
}

// Starts the receiver (answering QCLA_BENCH_DELAY_MS late, with `extra`
// arguments) and sets `port` to where it listens.
pid_t StartReceiver(const std::string& out, int& port, std::vector<std::string> extra = {}) {
  std::vector<std::string> receiverArgs = {QCLA_RECEIVER_BINARY, "--port", "0", "--quiet"};
  if (const char* delay = getenv("QCLA_BENCH_DELAY_MS"); delay && *delay) {
    receiverArgs.insert(receiverArgs.end(), {"--delay-ms", delay});
  }
  receiverArgs.insert(receiverArgs.end(), extra.begin(), extra.end());
  pid_t receiver = Spawn(receiverArgs, out);
  port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::sscanf(ReadAll(out).c_str(), "listening on 127.0.0.1:%d", &port);
  }
  return receiver;
}

// QCLA_AGENT_BINARY in the environment measures another build of the agent
// (say, the one before a change) in the same run.
pid_t StartAgent(const std::string& dir) {
  const char* other = getenv("QCLA_AGENT_BINARY");
  return Spawn({other && *other ? other : QCLA_AGENT_BINARY, "--configfile", dir + "/config.yml"},
               dir + "/agent.out");
}

// A figure of the agent's /metrics page (a sample without labels).
double MetricsFigure(int metricsPort, const std::string& name) {
  FILE* p = popen(("curl -s http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics").c_str(),
                  "r");
  if (!p) return 0;
  std::string page;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) page.append(buf, n);
  pclose(p);
  size_t at = page.find("\nquv_cloud_log_agent_" + name + " ");
  return at == std::string::npos ? 0.0 : std::atof(page.c_str() + at + name.size() + 22);
}

std::string AgentYaml(const std::string& dir, int port, int metricsPort, bool spool) {
  return "quv_cloud_log_url: http://127.0.0.1:" + std::to_string(port) +
         "\napi_key: bench-key\nno_detach: true\nhostname: bench-host\n"
         "listen_address: 127.0.0.1:" + std::to_string(FreeLoopbackPort()) +
         "\nmetrics_address: 127.0.0.1:" + std::to_string(metricsPort) +
         "\ndata_directory: \"" + (spool ? dir + "/spool" : "") + "\"\nfiles:\n";
}

// Draining a spool after an outage: the agent follows one file while the
// service answers every batch 503, until `lines` lines wait in its spool;
// it is stopped, and started again in front of a service that takes them
// (QCLA_BENCH_DELAY_MS late). Prints the time from that start to the last
// record received, and the agent's CPU and peak RSS over the drain.
int RunDrain(const std::string& dir, long lines) {
  int port = 0;
  pid_t failing = StartReceiver(dir + "/failing.out", port, {"--fail-status", "503"});
  int metricsPort = FreeLoopbackPort();
  std::string path = dir + "/f0.log";
  ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  auto config = [&](int to) {
    std::ofstream(dir + "/config.yml")
        << AgentYaml(dir, to, metricsPort, true) << "  - path: " << path
        << "\n    streamUuid: 5f1b7a34-0c1e-4a55-9d39-6a3a4c3c1f00\n";
  };
  config(port);
  pid_t agent = StartAgent(dir);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  pid_t writer = SpawnWriter(path, lines);
  waitpid(writer, nullptr, 0);
  auto limit = Clock::now() + std::chrono::minutes(3);
  while (MetricsFigure(metricsPort, "queue_records") < static_cast<double>(lines) &&
         Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  kill(failing, SIGTERM);
  waitpid(failing, nullptr, 0);

  pid_t receiver = StartReceiver(dir + "/receiver.out", port);
  config(port);
  auto t0 = Clock::now();
  agent = StartAgent(dir);
  long got = 0;
  double cpu = 0;
  limit = t0 + std::chrono::minutes(5);
  while ((got = ReceivedRecords(port)) < lines && Clock::now() < limit) {
    cpu = ProcCpu(agent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  cpu = std::max(cpu, ProcCpu(agent));
  long peakKb = StatusKb("VmHWM:", agent);
  long requests = ReceiverStat(port, "ingest_requests");
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  kill(receiver, SIGTERM);
  waitpid(receiver, nullptr, 0);
  std::printf("%-22s %12.0f %12.3f %10s %10.1f   (%ld of %ld received in %.1f s from the start; "
              "%ld requests)\n",
              "agent, spool drain", static_cast<double>(got) / secs,
              cpu * 1e6 / static_cast<double>(lines), "-", peakKb / 1024.0, got, lines, secs,
              requests);
  return got == lines ? 0 : 1;
}

// With `spool` false the agent runs memory only (an empty data_directory).
int RunAgent(const std::string& dir, int files, long lines, bool pattern = false,
             bool spool = true) {
  int port = 0;
  pid_t receiver = StartReceiver(dir + "/receiver.out", port);
  std::vector<std::string> paths;
  int metricsPort = FreeLoopbackPort();
  std::string yaml = AgentYaml(dir, port, metricsPort, spool);
  for (int i = 0; i < files; ++i) {
    paths.push_back(dir + "/f" + std::to_string(i) + ".log");
    ::close(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!pattern)
      yaml += "  - path: " + paths.back() + "\n    streamUuid: 5f1b7a34-0c1e-4a55-9d39-6a3a4c3c1f00\n";
  }
  if (pattern)
    yaml += "  - path: '" + dir + "/*.log'\n    streamUuid: 5f1b7a34-0c1e-4a55-9d39-6a3a4c3c1f00\n";
  std::ofstream(dir + "/config.yml") << yaml;
  pid_t agent = StartAgent(dir);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long idleKb = StatusKb("VmRSS:", agent);
  double cpu0 = ProcCpu(agent);
  long disk0 = DiskBytes(agent);
  long switches0 = ContextSwitches(agent);
  long requests0 = ReceiverStat(port, "ingest_requests");
  if (lines == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(11));  // includes one poll of each file
    double cpu = ProcCpu(agent) - cpu0;
    long rss = StatusKb("VmRSS:", agent);
    std::string newFile;
    if (pattern) {
      auto t0 = CreateWithOneLine(dir + "/new.log");
      while (ReceivedRecords(port) < 1 && Clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char buf[96];
      std::snprintf(buf, sizeof buf, "; new file to receiver %.0f ms",
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      newFile = buf;
    }
    kill(agent, SIGTERM);
    waitpid(agent, nullptr, 0);
    kill(receiver, SIGTERM);
    waitpid(receiver, nullptr, 0);
    std::printf("%-22s %12s %12s %10.1f %10.1f   (CPU %.0f ms over 11 s idle%s)\n",
                pattern ? "agent, *.log, 999+1 new" : "agent, 1000 idle files", "-", "-",
                idleKb / 1024.0, rss / 1024.0, cpu * 1e3, newFile.c_str());
    return 0;
  }
  auto t0 = Clock::now();
  std::vector<pid_t> writers;
  for (auto& p : paths) writers.push_back(SpawnWriter(p, lines / files));
  long want = (lines / files) * files;
  long got = 0;
  auto limit = t0 + std::chrono::minutes(3);
  // The records that stay below half the queue bound at the end wait for
  // the next periodic flush (up to 5 s): the time to 90% received shows the
  // sustained rate without that last wait.
  double secs90 = 0;
  // Scraped once a second, as a monitoring system would (at a higher rate).
  std::string scrape = "curl -s -o /dev/null http://127.0.0.1:" + std::to_string(metricsPort) +
                       "/metrics";
  for (int turn = 0; (got = ReceivedRecords(port)) < want && Clock::now() < limit; ++turn) {
    if (secs90 == 0 && got * 10 >= want * 9)
      secs90 = std::chrono::duration<double>(Clock::now() - t0).count();
    if (turn % 20 == 0) {
      int scraped = std::system(scrape.c_str());  // best effort: no figure depends on it
      (void)scraped;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (secs90 == 0) secs90 = secs;
  double cpu = ProcCpu(agent) - cpu0;
  long peakKb = StatusKb("VmHWM:", agent);
  long disk = DiskBytes(agent) - disk0;
  long switches = ContextSwitches(agent) - switches0;
  long requests = ReceiverStat(port, "ingest_requests") - requests0;
  double requestMs = MeanRequestMs(metricsPort);
  for (pid_t w : writers) waitpid(w, nullptr, 0);
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  kill(receiver, SIGTERM);
  waitpid(receiver, nullptr, 0);
  std::string name = "agent e2e, " + std::to_string(files) + (files == 1 ? " file" : " files") +
                     (spool ? "" : ", mem");
  std::printf("%-22s %12.0f %12.3f %10.1f %10.1f   (%ld of %ld received; %.0f lines/s to 90%%; "
              "disk %.1f B/record; %ld requests, %.2f ms each; %.2f context switches/request)\n",
              name.c_str(), static_cast<double>(got) / secs,
              cpu * 1e6 / static_cast<double>(lines), idleKb / 1024.0, peakKb / 1024.0, got, want,
              0.9 * static_cast<double>(want) / secs90,
              static_cast<double>(disk) / static_cast<double>(lines), requests, requestMs,
              requests > 0 ? static_cast<double>(switches) / static_cast<double>(requests) : 0.0);
  return got == want ? 0 : 1;
}

int RunScenario(const std::string& dir, const std::string& name, long lines) {
  if (name == "agent1") return RunAgent(dir, 1, lines);
  if (name == "agent8") return RunAgent(dir, 8, lines);
  if (name == "agentdrain") return RunDrain(dir, lines);
  if (name == "agent1mem") return RunAgent(dir, 1, lines, false, false);
  if (name == "agent8mem") return RunAgent(dir, 8, lines, false, false);
  if (name == "file1spool") {
    Figures f = Follow(dir, 1, lines, true, false, true);
    std::printf("%-22s %12.0f %12.3f %10.1f %10.1f   (disk %.1f B/record, %.4f writes/record, "
                "%.1f fsyncs/s)\n",
                "1 file, spool", lines / f.seconds, f.cpu * 1e6 / static_cast<double>(lines),
                f.idleKb / 1024.0, f.peakKb / 1024.0,
                static_cast<double>(f.spool.bytesWritten) / static_cast<double>(lines),
                static_cast<double>(f.spool.writes) / static_cast<double>(lines),
                static_cast<double>(f.spool.syncs) / f.seconds);
    return 0;
  }
  if (name == "agentidle1000") return RunAgent(dir, 1000, 0);
  if (name == "agentpattern1000") return RunAgent(dir, 999, 0, true);
  if (name == "pattern1000") {
    Figures f = Follow(dir, 999, 0, false, true);
    std::printf("%-22s %12s %12s %10.1f %10.1f   (CPU %.1f ms over 11 s idle; new file to "
                "queue %.1f ms)\n",
                "*.log, 999 idle + 1 new", "-", "-", f.idleKb / 1024.0, f.peakKb / 1024.0,
                f.cpu * 1e3, f.newFileMs);
    return 0;
  }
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
  std::vector<std::string> names(argv + std::min(argc, 2), argv + argc);
  if (names.empty())
    names = {"file1",     "file1spool", "files8",    "idle1000",      "pattern1000",
             "agent1",    "agent1mem",  "agent8",    "agent8mem",     "agentidle1000",
             "agentpattern1000"};
  for (const std::string& name : names) {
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
