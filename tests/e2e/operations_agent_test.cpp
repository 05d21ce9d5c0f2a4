// The agent as operators run it: readiness, watchdog and stop notifications
// on a datagram socket as NOTIFY_SOCKET, the agent log re-opened on SIGHUP
// after a rotation, and a full queue said in the agent log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "agent/server.h"
#include "agent/service_notifier.h"
#include "e2e/fault_rig.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "sys/fd.h"

namespace qcla {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;

// The service manager's end: a datagram socket bound to a path, or to an
// abstract name (given as "@name") when `path` is empty.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path = "") {
    static std::atomic<int> counter{0};
    name_ = path.empty() ? fmt::format("@qcla-notify-test-{}-{}", ::getpid(), counter++) : path;
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0)
        << std::strerror(errno);
  }
  const std::string& name() const { return name_; }

  // The next datagram, or nothing within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Datagrams until one contains `needle` (returned), or nothing by `deadline`.
  std::optional<std::string> ReceiveUntil(const std::string& needle, Clock::time_point deadline,
                                          std::vector<std::string>* seen = nullptr) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto d = Receive(left);
      if (!d) return std::nullopt;
      if (seen) seen->push_back(*d);
      if (d->find(needle) != std::string::npos) return d;
    }
  }

 private:
  std::string name_;
  sys::Fd fd_;
};

bool Has(const std::string& datagram, const std::string& assignment) {
  return ("\n" + datagram + "\n").find("\n" + assignment + "\n") != std::string::npos;
}

// The task id of the thread of `pid` named `name`; 0 when none is.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = testing::ReadFile(tasks + "/" + e->d_name + "/comm");
    if (comm == name + "\n") found = std::atoi(e->d_name);
  }
  ::closedir(dir);
  return found;
}

// Stops one thread of another process (the others run on) for as long as
// it lives: attached with ptrace and interrupted, then let go.
class Frozen {
 public:
  explicit Frozen(pid_t tid) : tid_(tid) {
    frozen_ = tid_ > 0 && ::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) == 0 &&
              ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0;
    int status = 0;
    frozen_ = frozen_ && ::waitpid(tid_, &status, __WALL) == tid_;
  }
  ~Frozen() {
    if (frozen_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool frozen() const { return frozen_; }

 private:
  pid_t tid_;
  bool frozen_ = false;
};

// READY only once the sources run (the intake answers), two watchdog pings
// within 3 s of a 2 s watchdog, STATUS with the spool's figures, and
// STOPPING when SIGTERM begins the stop; the notify socket's name is
// abstract, as systemd's is.
TEST(OperationsTest, ReadyWatchdogAndStoppingReachTheNotifySocket) {
  testing::fault::Receiver receiver;
  TempDir dir;
  NotifySocket manager;
  testing::fault::Agent agent(dir, fmt::format("http://127.0.0.1:{}", receiver.port()), "",
                     {{"NOTIFY_SOCKET", manager.name()}, {"WATCHDOG_USEC", "2000000"}});
  auto ready = manager.ReceiveUntil("READY=1", Clock::now() + 30s);
  ASSERT_TRUE(ready) << agent.process().Stderr();
  auto readyAt = Clock::now();
  namespace fault = testing::fault;
  EXPECT_NE(fault::Exchange(agent.intakePort(), fault::http::verb::get, "/", "").status, 0)
      << "READY before the intake endpoint listens";
  EXPECT_TRUE(Has(*ready, "READY=1")) << *ready;
  EXPECT_NE(ready->find("\nSTATUS=Delivering; spool: 0 records waiting, "), std::string::npos)
      << *ready;

  std::vector<std::string> seen;
  int pings = 0;
  while (pings < 2) {
    auto d = manager.ReceiveUntil("WATCHDOG=1", readyAt + 3s, &seen);
    if (!d) break;
    ++pings;
    EXPECT_TRUE(Has(*d, "WATCHDOG=1")) << *d;
    EXPECT_NE(d->find("STATUS=Delivering; spool: "), std::string::npos) << *d;
  }
  EXPECT_EQ(pings, 2) << fmt::format("{}", fmt::join(seen, " | "));

  agent.process().Signal(SIGTERM);
  auto stopping = manager.ReceiveUntil("STOPPING=1", Clock::now() + 10s);
  ASSERT_TRUE(stopping) << agent.process().Stderr();
  EXPECT_TRUE(Has(*stopping, "STOPPING=1")) << *stopping;
  EXPECT_EQ(agent.process().Wait(30s), 0) << agent.process().Stderr();
}

// Every loop has its name, and any one of them stuck (its thread stopped)
// ends the watchdog pings, turns /health to 503 naming the loop and STATUS
// to "Delivery failing: ...", while /health and /metrics still answer at
// once; let go, the loop beats again and all is well. (The test shortens
// the minute a loop may be late to 2 s.)
TEST(OperationsTest, AStuckLoopStopsThePingsAndFailsHealthWhichStillAnswers) {
  namespace fault = testing::fault;
  fault::Receiver receiver;
  TempDir dir;
  NotifySocket manager;
  testing::WriteFile(dir / "app.log", "");
  const int metricsPort = testing::FreePort();
  fault::Agent agent(dir, fmt::format("http://127.0.0.1:{}", receiver.port()),
                     fmt::format("metrics_address: \"127.0.0.1:{}\"\n"
                                 "files:\n  - path: \"{}\"\n    streamUuid: s\n"
                                 "report_directories:\n  - path: \"{}\"\n    streamUuid: r\n",
                                 metricsPort, dir / "app.log", dir.path()),
                     {{"NOTIFY_SOCKET", manager.name()},
                      {"WATCHDOG_USEC", "1000000"},
                      {"QCLA_LOOP_STUCK_AFTER_FOR_TEST", "2"}});
  ASSERT_TRUE(manager.ReceiveUntil("READY=1", Clock::now() + 30s)) << agent.process().Stderr();
  const pid_t pid = agent.process().pid();
  for (const char* name : {"qcla-delivery", "qcla-files", "qcla-intake", "qcla-metrics",
                           "qcla-report", "qcla-spool"}) {
    // Each thread names itself once it runs, which may be just after READY.
    EXPECT_TRUE(WaitFor([&] { return ThreadNamed(pid, name) != 0; }, 5s)) << name;
  }
  auto health = [&] { return fault::Exchange(metricsPort, fault::http::verb::get, "/health", ""); };
  ASSERT_TRUE(WaitFor([&] { return health().status == 200; })) << health().body;

  struct Case {
    const char* thread;
    const char* loop;
  } cases[] = {
      {"qcla-files", "the files loop"},
      {"qcla-intake", "the intake endpoint"},
      {"qcla-report", "the report reader"},
      {"qcla-spool", "the spool's sync thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    {
      Frozen frozen(ThreadNamed(pid, c.thread));
      ASSERT_TRUE(frozen.frozen()) << std::strerror(errno);
      fault::Answer h;
      ASSERT_TRUE(WaitFor([&] { return (h = health()).status != 200; }, 15s)) << h.body;
      EXPECT_EQ(h.status, 503);
      EXPECT_NE(h.body.find(fmt::format("no progress for over 2 s: {}", c.loop)),
                std::string::npos)
          << h.body;
      EXPECT_EQ(fault::Exchange(metricsPort, fault::http::verb::get, "/metrics", "").status, 200);
      // Once the verdict is in, STATUS says so and the pings are over.
      auto failing = manager.ReceiveUntil("Delivery failing: no progress", Clock::now() + 10s);
      ASSERT_TRUE(failing);
      EXPECT_FALSE(Has(*failing, "WATCHDOG=1")) << *failing;
      auto next = manager.Receive(2s);
      ASSERT_TRUE(next);
      EXPECT_FALSE(Has(*next, "WATCHDOG=1")) << *next;
    }
    // Thawed: the pings resume, and STATUS follows within the endpoint's
    // next tick.
    auto well = manager.ReceiveUntil("STATUS=Delivering;", Clock::now() + 15s);
    ASSERT_TRUE(well) << c.thread;
    EXPECT_TRUE(Has(*well, "WATCHDOG=1")) << *well;
    fault::Answer h;
    EXPECT_TRUE(WaitFor([&] { return (h = health()).status == 200; }, 15s)) << h.body;
  }
}

// Delivery frozen while the service is fine: the oldest record's wait
// passes health_failing_after and /health says delivery is stuck, though
// no request failed; thawed, the record goes out and /health is 200.
TEST(OperationsTest, HealthFailsWhileRecordsWaitLongerThanTheThreshold) {
  namespace fault = testing::fault;
  fault::Receiver receiver;
  TempDir dir;
  const int metricsPort = testing::FreePort();
  fault::Agent agent(dir, fmt::format("http://127.0.0.1:{}", receiver.port()),
                     fmt::format("metrics_address: \"127.0.0.1:{}\"\nhealth_failing_after: 6\n",
                                 metricsPort));
  ASSERT_TRUE(agent.WaitReady()) << agent.process().Stderr();
  auto health = [&] { return fault::Exchange(metricsPort, fault::http::verb::get, "/health", ""); };
  {
    Frozen frozen(ThreadNamed(agent.process().pid(), "qcla-delivery"));
    ASSERT_TRUE(frozen.frozen()) << std::strerror(errno);
    ASSERT_TRUE(agent.Post("waits-for-a-frozen-delivery"));
    fault::Answer h;
    ASSERT_TRUE(WaitFor([&] { return (h = health()).status == 503; }, 20s)) << h.body;
    EXPECT_NE(h.body.find("delivery is stuck: the oldest waiting record has waited "),
              std::string::npos)
        << h.body;
  }
  fault::Answer h;
  EXPECT_TRUE(WaitFor([&] { return (h = health()).status == 200; }, 20s)) << h.body;
  EXPECT_EQ(receiver.Messages(), std::vector<std::string>{"waits-for-a-frozen-delivery"});
}

// The watchdog pings only while the loops are alive, only for the process
// WATCHDOG_PID names, and a socket named by a path works as an abstract one.
TEST(OperationsTest, WatchdogPingsOnlyWhileAliveAndForThisProcess) {
  TempDir dir;
  NotifySocket manager(dir / "notify");
  struct Case {
    const char* label;
    std::string watchdogPid;
    bool alive;
    bool pings;
  } cases[] = {
      {"alive", "", true, true},
      {"alive, for this process", std::to_string(::getpid()), true, true},
      {"a loop is stuck", "", false, false},
      {"for another process", std::to_string(::getpid() + 1), true, false},
  };
  for (const Case& c : cases) {
    ServiceNotifier notifier({manager.name(), "200000", c.watchdogPid});
    ASSERT_TRUE(notifier.enabled()) << c.label;
    notifier.Ready("starting");
    auto ready = manager.Receive(2s);
    ASSERT_TRUE(ready) << c.label;
    EXPECT_EQ(*ready, "READY=1\nSTATUS=starting") << c.label;
    EXPECT_EQ(notifier.watchdogInterval(),
              c.watchdogPid == std::to_string(::getpid() + 1) ? 0us : 100000us)
        << c.label;
    notifier.StartPinging([&] { return c.alive; }, [] { return std::string("figures"); });
    // Without a watchdog the status comes every kStatusPeriod: wait for
    // three of the 100 ms periods only where there is one.
    if (notifier.watchdogInterval().count() > 0) {
      for (int i = 0; i < 3; ++i) {
        auto d = manager.Receive(2s);
        ASSERT_TRUE(d) << c.label;
        EXPECT_EQ(*d, c.pings ? "STATUS=figures\nWATCHDOG=1" : "STATUS=figures") << c.label;
      }
    } else {
      EXPECT_FALSE(manager.Receive(300ms)) << c.label;
    }
    notifier.StopPinging();
    notifier.Stopping();
    std::optional<std::string> last;
    while (auto d = manager.Receive(200ms)) last = d;
    ASSERT_TRUE(last) << c.label;
    EXPECT_TRUE(last->starts_with("STOPPING=1\nSTATUS=")) << *last;
  }
  // No socket, or a name that is neither a path nor abstract: nothing to do.
  for (const char* name : {"", "relative/notify", "@"}) {
    ServiceNotifier notifier({name, "200000", ""});
    EXPECT_FALSE(notifier.enabled()) << name;
    notifier.Ready("x");  // does nothing, fails nothing
  }
}

// logrotate's way: the log is moved away and an empty one created; after
// SIGHUP new lines go to the new file, and the agent goes on delivering.
TEST(OperationsTest, SighupReopensTheAgentLogAfterARotation) {
  testing::fault::Receiver receiver;
  TempDir dir;
  std::string log = dir / "agent.log";
  std::string rotated = dir / "agent.log.1";
  testing::WriteFile(log, "");
  int intakePort = testing::FreePort();
  std::string config = dir / "agent.yml";
  testing::WriteFile(config, fmt::format("quv_cloud_log_url: \"http://127.0.0.1:{}\"\n"
                                         "api_key: \"rotate-key\"\n"
                                         "listen_address: \"127.0.0.1:{}\"\n"
                                         "data_directory: \"{}\"\n"
                                         "tcp_max_line_length: 100\n",
                                         receiver.port(), intakePort, dir / "spool"));
  Subprocess agent({QCLA_AGENT_BINARY, "--configfile", config, "--log", "<root>=INFO"},
                   {{"QCLA_AGENT_LOG_FILE_FOR_TEST", log}});
  std::string listening = fmt::format("Listening on port {} for incoming messages", intakePort);
  ASSERT_TRUE(WaitFor([&] { return testing::ReadFile(log).find(listening) != std::string::npos; },
                      20s))
      << agent.Stderr() << testing::ReadFile(log);

  ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0);
  testing::WriteFile(log, "");
  agent.Signal(SIGHUP);
  auto post = [&](const std::string& message) {
    return testing::fault::Exchange(intakePort, testing::fault::http::verb::post, "/",
                           "streamUuid=rotate&message=" + message)
        .status;
  };
  EXPECT_EQ(post("after+the+rotation"), 200);
  const std::string delivered = "Successfully posted payload (1 messages)";
  ASSERT_TRUE(WaitFor([&] { return testing::ReadFile(log).find(delivered) != std::string::npos; },
                      20s))
      << "new: " << testing::ReadFile(log) << "\nold: " << testing::ReadFile(rotated);
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();

  std::string old = testing::ReadFile(rotated);
  std::string now = testing::ReadFile(log);
  EXPECT_NE(old.find(listening), std::string::npos) << old;
  EXPECT_NE(old.find(" WARNING  server.cpp:"), std::string::npos) << old;
  EXPECT_NE(old.find(" The setting tcp_max_line_length is accepted but has no effect\n"),
            std::string::npos)
      << old;
  EXPECT_EQ(old.find(delivered), std::string::npos) << old;
  EXPECT_EQ(now.find(listening), std::string::npos) << now;
  EXPECT_NE(now.find(" Shutting down...\n"), std::string::npos) << now;
  EXPECT_EQ(agent.Stderr(), "");
  std::vector<std::string> messages = receiver.Messages();
  EXPECT_EQ(messages, std::vector<std::string>{"after the rotation"});
}

// Without a spool the memory queue is what fills: the server logs one
// WARNING when it is full and one INFO once delivery made room and a record
// went in.
TEST(OperationsTest, AFullMemoryQueueIsLoggedThenRoomAgain) {
  testing::LogCapture log;
  testing::fault::Receiver receiver;
  Config config;
  config.QuvCloudLogUrl = fmt::format("http://127.0.0.1:{}", receiver.port());
  config.SetApiKey("queue-key");
  config.NoDetach = true;
  config.ListenAddress = fmt::format("127.0.0.1:{}", testing::FreePort());
  auto record = [](int i) {
    LogMessage m{"1765000000", "i-q", "host", fmt::format("record {}", i), "s"};
    m.Source = SourceKind::kIntake;  // as the intake's posts come
    return m;
  };
  config.MaxQueueBytes = static_cast<int64_t>(4 * record(0).ByteSize());
  Server server(std::move(config));
  Status started;
  std::thread main([&] { started = server.Start(); });
  struct Stop {
    Server& server;
    std::thread& main;
    ~Stop() {
      server.Close();
      if (main.joinable()) main.join();
    }
  } stop{server, main};
  ASSERT_TRUE(WaitFor([&] { return log.count(" Listening on port ") == 1; })) << log.text();

  // Appends in a row outrun the delivery's release of what it took.
  int n = 0;
  while (n < 1000000 && server.logMessages.TryAppend(record(n))) ++n;
  ASSERT_LT(n, 1000000);
  const std::string full = " WARNING  server.cpp:";
  const std::string room = " INFO  server.cpp:";
  EXPECT_EQ(log.count(full), 1u) << log.text();
  EXPECT_EQ(log.count("The queue is full ("), 1u) << log.text();
  EXPECT_EQ(log.count("): the intake refuses posts until delivery makes room\n"), 1u) << log.text();
  ASSERT_TRUE(WaitFor([&] { return server.logMessages.TryAppend(record(n)) && (++n, true); }));
  EXPECT_EQ(log.count(room), 1u) << log.text();
  EXPECT_EQ(log.count(" The queue has room again: the intake accepts posts\n"), 1u) << log.text();
  server.Close();
  main.join();
  EXPECT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(receiver.Messages().size(), static_cast<size_t>(n));
}

}  // namespace
}  // namespace qcla
