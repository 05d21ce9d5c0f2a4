#include "agent/server.h"

#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/source.h"
#include "delivery/delivery_loop.h"
#include "delivery/service_client.h"
#include "files/files_loop.h"
#include "logging/logger.h"
#include "sources/intake/intake_server.h"
#include "sources/report_directory/report_directory_watcher.h"
#include "sources/slow_query/slow_query_poller.h"
#include "sources/tail/tail_files.h"

namespace qcla {

namespace {
constexpr const char* kAgentLogPath = "/var/log/quv-cloud-log-agent/agent.log";
}  // namespace

// What Start launched. Sources are stopped in launch order on Close, then the
// delivery loop makes its final flush, so everything they queued goes out.
struct Server::Running {
  std::unique_ptr<delivery::DeliveryLoop> delivery;
  // The one inotify instance and its thread, shared by the report
  // directories and the followed files; stopped after every source.
  std::unique_ptr<files::FilesLoop> files;
  std::vector<std::unique_ptr<Source>> sources;
};

Server::Server(Config cfg)
    : config(std::move(cfg)),
      // Loading the configuration refused a bound that is not positive.
      logMessages(static_cast<size_t>(config.MaxQueueBytes)) {}

Server::~Server() = default;

Status Server::Start() {
  // The outcome is deliberately not examined at start-up: an invalid
  // specification changes no level and is ignored silently.
  std::ignore = logging::ApplyLevelSpec(config.LogLevels);
  if (!config.NoDetach) {
    if (Status err = logging::SwitchToFile(kAgentLogPath)) return err;
  }

  delivery::ClientOptions client;
  client.caFile = config.TlsCaFile;
  if (Status err = delivery::CheckConnection(config.QuvCloudLogUrl, config.ApiKey(), client)) {
    return err;
  }

  running = std::make_unique<Running>();
  delivery::DeliveryOptions deliveryOptions;
  deliveryOptions.client = client;
  running->delivery = std::make_unique<delivery::DeliveryLoop>(
      logMessages, config.QuvCloudLogUrl, config.ApiKey(), deliveryOptions);
  if (Status err = running->delivery->Launch()) return err;

  // Sources, in this order: the intake endpoint, one watcher per report
  // directory, one poller per RDS instance, one tail worker per log file.
  if (auto intake = intake::serveIntakeEndpoint(config, logMessages)) {
    running->sources.push_back(std::move(intake));
  }
  running->files = std::make_unique<files::FilesLoop>();
  if (Status err = running->files->Start()) return err;
  if (auto reports = report_directory::monitorReportDirectories(config, logMessages, *running->files)) {
    running->sources.push_back(std::move(reports));
  }
  running->sources.push_back(slow_query::forwardSlowQueriesFromRDS(config, logMessages));
  running->sources.push_back(tail::tailFiles(config, logMessages, registry, *running->files));

  // Wait for Close.
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stopChan.get_token(), [] { return false; });
  }

  // Delivery keeps making room while the sources stop, so a source that
  // read a record while the queue was full still queues it.
  running->delivery->BeginStop();
  for (auto& source : running->sources) {
    if (source) source->Stop();
  }
  running->files->Stop();
  running->delivery->Stop();
  // Taken and not delivered, refused once the final flush was over, or
  // queued after it: all lost with the process, and said so once.
  size_t lost = running->delivery->undelivered() + logMessages.refusedAfterFinish() +
                logMessages.size();
  if (lost > 0) LOG_ERROR("{} records could not be delivered before exit", lost);
  return {};
}

void Server::Close() {
  if (!logMessages.Stop()) return;
  stopChan.request_stop();
  LOG_INFO("Shutting down...");
}

}  // namespace qcla
