// Entry point: load the settings, build the server, start it, and turn the
// outcome into the process's exit status (0, 1, 2 or 255).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/config.h"
#include "config/new_config.h"
#include "config/os_process_context.h"
#include "agent/server.h"
#include "logging/logger.h"

namespace {

// A failed re-open keeps the old destination: the lines go on into the
// moved file rather than nowhere.
void ReopenAgentLog() {
  if (qcla::Status err = qcla::logging::ReopenFile(); !err.ok()) {
    LOG_ERROR("Could not reopen the agent log, lines go on to the old file: {}", err.message());
  }
}

// SIGTERM and SIGINT stop the server gracefully; SIGHUP re-opens the agent
// log file after a rotation (nothing while the log stays on standard
// error). All are blocked in every thread (threads inherit the mask of the
// one that creates them, so this must exist before Start launches anything)
// and taken by one watcher with sigwait, so Close and the re-open run on an
// ordinary thread, not in a signal handler.
// SIGUSR1 only ends the watcher once the server is done; before that it is
// ignored, so it cannot leave the agent deaf to SIGTERM.
class StopOnSignals {
 public:
  explicit StopOnSignals(qcla::Server& server) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::thread([this, &server, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        if (sig == SIGHUP) {
          ReopenAgentLog();
        } else if (sig != SIGUSR1) {
          server.Close();
        } else if (done_) {
          return;
        }  // a SIGUSR1 from outside is ignored
      }
    });
  }
  ~StopOnSignals() {
    done_ = true;
    pthread_kill(watcher_.native_handle(), SIGUSR1);
    watcher_.join();
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

// Signals whose default action would end the agent and lose the queue.
// SIGPIPE: a closed standard error (a journal restarted, a pipe whose
// reader left) must not kill the process at its next log line; a write
// then fails with EPIPE instead, which every writer handles. SIGHUP: the
// agent has no terminal to lose; it re-opens its log once the signal
// watcher runs, and is ignored while the settings load.
void IgnoreHarmlessSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
}

// Every followed file, report directory and intake connection holds a
// descriptor; the soft limit (often 1024) is raised to the hard one so
// that the intake's connections cannot leave the followers without any.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARNING("Could not raise the open file limit to {}: {}", limit.rlim_max,
                std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreHarmlessSignals();
  RaiseOpenFileLimit();
  auto config = qcla::NewConfigFromEnv(qcla::OsProcessContext(argc, argv));
  if (!config) {
    const qcla::Error& err = config.error();
    if (err.code() == qcla::ErrorCode::kUsage) return 0;
    if (err.code() == qcla::ErrorCode::kCommandLine) return 2;
    LOG_CRITICAL("Failed to configure the application: {}", err.message());
    return 1;
  }
  // Tests run the binary with its log file elsewhere; the path is not a
  // setting.
  if (const char* path = std::getenv("QCLA_AGENT_LOG_FILE_FOR_TEST"); path != nullptr) {
    config->AgentLogFile = path;
  }
  qcla::Server server(std::move(*config));
  if (const char* s = std::getenv("QCLA_LOOP_STUCK_AFTER_FOR_TEST"); s != nullptr) {
    server.loopStuckAfter_ = std::chrono::seconds(std::atoi(s));
  }
  if (const char* s = std::getenv("QCLA_SPOOL_RETRY_FOR_TEST"); s != nullptr) {
    server.spoolRetry_ = std::chrono::seconds(std::atoi(s));
  }
  StopOnSignals stopOnSignals(server);
  if (auto err = server.Start(); !err.ok()) {
    LOG_CRITICAL("Failed to start server: {}", err.message());
    return 255;
  }
  return 0;
}
