// Server: the agent's central object. It owns the configuration, the worker
// registry, the outbound queue and the stop signal, runs the start-up
// sequence and stops everything gracefully on Close. README.md here lists
// every thread, who starts it and how it stops.
//
// Thread-safety: Close and closing may be called from any thread (a signal
// watcher calls Close); Start runs on the main thread.
#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/loop_watch.h"
#include "agent/service_notifier.h"
#include "config/config.h"
#include "core/error.h"
#include "core/outbound_queue.h"
#include "delivery/service_client.h"
#include "sources/tail/worker_registry.h"
#include "spool/spool.h"

namespace qcla {

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Launch, Wait, Shutdown. Returns an error when the agent could not
  // start; success only after Close, once every source has stopped and the
  // final flush is done.
  Status Start();

  // Begins the stop: sources stop taking input, records already read are
  // queued, and Start returns after the final flush. A second call does
  // nothing.
  void Close();

  // True once Close has been called.
  bool closing() const { return logMessages.closing(); }

  const Config config;
  tail::InMemoryRegistry registry;
  OutboundQueue logMessages;
  std::stop_source stopChan;
  // How late a loop may be before the agent counts it as stuck (tests
  // shorten it; set before Start).
  std::chrono::seconds loopStuckAfter_ = LoopWatch::kStuckAfter;
  // How often a data directory that could not be used is tried again
  // (tests shorten it; set before Start).
  std::chrono::milliseconds spoolRetry_ = std::chrono::seconds(30);

 private:
  struct Running;  // the launched loops and sources

  // Applies the level specification, switches the agent log to its file
  // (unless NoDetach), checks the connection to the log service, then
  // launches the spool, delivery, every source and the metrics endpoint,
  // and tells the service manager the agent is ready. Each step keeps what
  // it launched in `running_`; each part gets what it uses as arguments.
  Status Launch();
  // Opens the spool and the queue in front of it; with a data directory
  // that cannot be used yet, a memory-only queue that takes it up later.
  void OpenSpool(const spool::SpoolOptions& options);
  // The thread that syncs the spool (and takes it up later). REQUIRES: a
  // spooled queue.
  void LaunchSyncer(const spool::SpoolOptions& options);
  Status LaunchDelivery(const delivery::ServiceClientOptions& client);
  // The files loop and every source; a file written since `earlierRun`
  // without a saved position is read from its start.
  void LaunchSources(const std::optional<timespec>& earlierRun);
  // The service manager's status line.
  std::string StatusLine() const;
  // Blocks until Close.
  void Wait();
  // Stops what Launch started, sources before delivery's final flush, and
  // closes the spool.
  void Shutdown();

  std::unique_ptr<Running> running_;
  // Declared after `running_`: its pinger looks at the running loops.
  ServiceNotifier notifier_{ServiceNotifier::FromProcess()};
};

}  // namespace qcla
