/*
 * Runs the agent from start to close: Start applies the log levels, moves logging to the agent's
 * log file unless NoDetach is set, then blocks until Close requests a stop on stopChan. Close goes
 * no further when the outbound queue's Stop returns false.
 */
#include "core/server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "logging/logger.h"

namespace qcla {

namespace {
constexpr const char* kAgentLogPath = "/var/log/quv-cloud-log-agent/agent.log";
}  // namespace

struct Server::Running {};

Server::Server(Config cfg)
    : config(std::move(cfg)),
      logMessages(config.MaxQueueBytes > 0 ? static_cast<size_t>(config.MaxQueueBytes)
                                           : OutboundQueue::kDefaultMaxBytes) {}

Server::~Server() = default;

Status Server::Start() {
  logging::ApplyLevelSpec(config.LogLevels);
  if (!config.NoDetach) {
    std::string err = logging::SwitchToFile(kAgentLogPath);
    if (!err.empty()) return Error::Msg(err);
  }
  // Wait for Close.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so only the stop request made in Close ends this wait.
  cv.wait(lock, stopChan.get_token(), [] { return false; });
  return {};
}

void Server::Close() {
  if (!logMessages.Stop()) return;
  stopChan.request_stop();
  LOG_INFO("Shutting down...");
}

}  // namespace qcla
