#include "agent/server.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/observability.h"
#include "core/source.h"
#include "delivery/delivery_loop.h"
#include "delivery/service_client.h"
#include "files/files_loop.h"
#include "logging/logger.h"
#include "sources/intake/intake_server.h"
#include "sources/report_directory/report_directory_watcher.h"
#include "sources/slow_query/slow_query_poller.h"
#include "sources/tail/resume.h"
#include "sources/tail/tail_files.h"
#include "spool/spool.h"
#include "spool/spooled_queue.h"
#include "sys/thread_name.h"

namespace qcla {

namespace {
constexpr auto kSyncPeriod = std::chrono::seconds(1);

// The memory-only queue's back-pressure notices, in the agent log.
void LogQueueFullness(bool full, std::string_view message) {
  if (full) {
    LOG_WARNING("{}", message);
  } else {
    LOG_INFO("{}", message);
  }
}

// Opens the spool that could not be used so far, when `retry` has passed,
// and hands it to `queue`; on success `spool` holds it. `waiting` holds
// one opened that waits for delivery's takes to be answered. Quiet while
// it cannot be used: the start's WARNING said so. Returns false once it is
// refused for good (another user's directory).
bool TakeUpSpool(std::unique_ptr<spool::Spool>& spool, std::unique_ptr<spool::Spool>& waiting,
                 spool::SpooledQueue& queue, const spool::SpoolOptions& options,
                 std::chrono::milliseconds retry,
                 std::chrono::steady_clock::time_point& nextTry) {
  const auto now = std::chrono::steady_clock::now();
  if (!waiting) {
    if (now < nextTry) return true;
    nextTry = now + retry;
    auto opened = spool::Spool::Open(options);
    if (!opened) return !opened.error().IsUntrusted();
    waiting = std::move(*opened);
  }
  auto r = queue.TakeUp(*waiting);
  if (r && r->status == spool::SpooledQueue::TakeUpStatus::kLater) return true;
  if (!r || r->status != spool::SpooledQueue::TakeUpStatus::kTakenUp) {
    // No room in it, or the queue stops: memory only for now.
    std::ignore = waiting->Close();
    waiting.reset();
    nextTry = now + retry;
    return true;
  }
  spool = std::move(waiting);
  LOG_INFO("The data directory {} can be used now: the {} records kept in memory were moved to "
           "the spool, and new records go there",
           spool->directory(), r->moved);
  return true;
}

// Syncs the spool every period until stopped, then hands its figures to
// `published`; a failure is logged when it begins, not every second.
// Without a spool, opens it every `retry` until it can be taken up.
void SyncSpool(std::stop_token stop, std::unique_ptr<spool::Spool>& spool,
               spool::SpooledQueue& queue, const spool::SpoolOptions& options,
               std::chrono::milliseconds retry, Heartbeat& heartbeat,
               const std::function<void(spool::Spool*)>& published) {
  sys::NameThisThread("qcla-spool");
  std::mutex m;
  std::condition_variable_any cv;
  bool failing = false;
  bool retrying = spool == nullptr;
  std::unique_ptr<spool::Spool> waiting;
  auto nextTry = std::chrono::steady_clock::now() + retry;
  std::unique_lock lock(m);
  for (;;) {
    heartbeat.Beat(kSyncPeriod);
    cv.wait_for(lock, stop, kSyncPeriod, [] { return false; });
    if (stop.stop_requested()) break;
    heartbeat.Beat(std::chrono::seconds(0));  // a sync shows progress once it returns
    if (!spool && retrying) retrying = TakeUpSpool(spool, waiting, queue, options, retry, nextTry);
    if (spool) {
      Status err = spool->Sync();
      if (!err.ok() && !failing) LOG_ERROR("Syncing the spool failed: {}", err.message());
      failing = !err.ok();
    }
    if (published) published(spool.get());
  }
  if (waiting) std::ignore = waiting->Close();
}

// The window bounds the spool saved for the configured servers; those of
// servers no longer configured are dropped from it.
std::map<std::string, std::string> SavedSlowQueryBounds(spool::Spool& spool, const Config& config) {
  std::map<std::string, std::string> bounds;
  for (const auto& [host, saved] : spool.Positions().slowQuery) {
    bool configured = false;
    for (const RDSInstance& instance : config.RDSSlowQueryInstances) {
      configured = configured || instance.Host == host;
    }
    if (configured) {
      bounds[host] = saved.bound;
    } else {
      spool.ForgetSlowQueryBound(host);
    }
  }
  return bounds;
}
}  // namespace

// What Launch started; Shutdown stops it in the order the agent's README
// gives (the threads, last to first).
struct Server::Running {
  explicit Running(std::chrono::seconds stuckAfter) : loops(stuckAfter) {}

  // The sink the sources append to: the spooled queue when there is one.
  RecordSink& Sink(OutboundQueue& memory) {
    return spooled ? static_cast<RecordSink&>(*spooled) : static_cast<RecordSink&>(memory);
  }
  // `inner`, counted for one kind of source when metrics are served.
  RecordSink& Counted(RecordSink& inner, metrics::SourceKind kind) {
    return observed ? observed->Count(inner, kind) : inner;
  }

  // Every long-lived loop, for the watchdog and /health; read by the
  // threads of both until the end.
  LoopWatch loops;
  // With a usable data directory: the spool, the queue in front of it that
  // the sources append to, and the thread that syncs it once a second.
  // With one not usable yet, the queue starts memory-only and that thread
  // sets `spool` once it can be taken up; only it uses `spool` until it
  // is joined.
  std::unique_ptr<spool::Spool> spool;
  // The spool as the start found it (null without one): what the sources
  // resume from and the metrics read; it stays until the end.
  spool::Spool* startSpool = nullptr;
  std::unique_ptr<spool::SpooledQueue> spooled;
  Heartbeat syncBeat;
  std::jthread syncer;
  std::unique_ptr<delivery::DeliveryLoop> delivery;
  // The one inotify instance and its thread, shared by the report
  // directories and the followed files; stopped after every source.
  std::unique_ptr<files::FilesLoop> files;
  // The metrics endpoint, when configured, and the counting sinks the
  // sources write through: they outlive the sources. The endpoint reads
  // the parts above and the tail source; Shutdown stops it before any of
  // them goes.
  std::unique_ptr<Observability> observed;
  // The intake endpoint, the report directory watcher and the slow-query
  // pollers, in launch order (each only when configured), then the tail
  // workers, which the metrics read.
  std::vector<std::unique_ptr<Source>> sources;
  std::unique_ptr<tail::FileTail> tail;
};

Server::Server(Config cfg)
    : config(std::move(cfg)),
      // Loading the configuration refused a bound that is not positive.
      logMessages(static_cast<size_t>(config.MaxQueueBytes)) {
  logMessages.OnFullness(LogQueueFullness);
}

Server::~Server() = default;

Status Server::Start() {
  if (Status err = Launch(); !err.ok()) return err;
  Wait();
  Shutdown();
  return {};
}

Status Server::Launch() {
  // The outcome is deliberately not examined at start-up: an invalid
  // specification changes no level and is ignored silently.
  std::ignore = logging::ApplyLevelSpec(config.LogLevels);
  if (!config.NoDetach) {
    if (Status err = logging::SwitchToFile(config.AgentLogFile.c_str()); !err.ok()) return err;
  }
  for (const std::string& key : config.SetWithoutEffect) {
    LOG_WARNING("The setting {} is accepted but has no effect", key);
  }
  for (const std::string& warning : config.UnknownKeys) LOG_WARNING("{}", warning);

  delivery::ServiceClientOptions client;
  client.caFile = config.TlsCaFile;
  if (Status err = delivery::CheckConnection(config.QuvCloudLogUrl, config.ApiKey(), client);
      !err.ok()) {
    return err;
  }

  running_ = std::make_unique<Running>(loopStuckAfter_);
  // Read before the spool writes anything of this run.
  const std::optional<timespec> earlierRun = tail::StateWrittenAt(config.DataDirectory);
  const spool::SpoolOptions spoolOptions{config.DataDirectory,
                                         static_cast<uint64_t>(config.MaxSpoolBytes)};
  if (!config.DataDirectory.empty()) OpenSpool(spoolOptions);
  running_->observed = Observability::Create(config);
  if (running_->spooled) LaunchSyncer(spoolOptions);
  if (Status err = LaunchDelivery(client); !err.ok()) return err;
  LaunchSources(earlierRun);
  if (running_->observed) {
    running_->observed->Serve(logMessages, running_->startSpool, running_->spooled.get(),
                              *running_->files, running_->tail.get(), running_->loops);
  }
  // Everything runs: tell the service manager, and keep its watchdog fed
  // while every loop shows progress.
  notifier_.Ready(StatusLine());
  notifier_.StartPinging([this] { return running_->loops.Stuck().empty(); },
                         [this] { return StatusLine(); });
  return {};
}

void Server::OpenSpool(const spool::SpoolOptions& options) {
  auto opened = spool::Spool::Open(options);
  const size_t memory = static_cast<size_t>(config.MaxQueueBytes);
  if (opened) {
    running_->spool = std::move(*opened);
    running_->startSpool = running_->spool.get();
    running_->spooled = std::make_unique<spool::SpooledQueue>(*running_->spool, memory);
    if (uint64_t waiting = running_->spool->recordsWaiting(); waiting > 0) {
      LOG_INFO("{} records kept in {} by the last run are delivered first", waiting,
               config.DataDirectory);
    }
  } else if (opened.error().IsUntrusted()) {
    // Another user could change it: that does not pass by waiting.
    LOG_WARNING("The data directory cannot be used, records are kept in memory only: {}",
                opened.error().message());
  } else {
    // Held by another agent, not creatable, no room: it may pass.
    LOG_WARNING("The data directory cannot be used, records are kept in memory only: {}; "
                "it is tried again every {} s",
                opened.error().message(),
                std::chrono::duration_cast<std::chrono::seconds>(spoolRetry_).count());
    running_->spooled = std::make_unique<spool::SpooledQueue>(config.DataDirectory, memory);
  }
  if (running_->spooled) {
    // The delivery loop sleeps on the memory queue; a burst into the
    // spool wakes it as a burst into that queue would.
    running_->spooled->OnFlushWanted([queue = &logMessages] { queue->RequestFlush(); });
  }
}

void Server::LaunchSyncer(const spool::SpoolOptions& options) {
  std::function<void(spool::Spool*)> published;
  if (Observability* observed = running_->observed.get()) {
    published = [observed, q = running_->spooled.get()](spool::Spool* s) {
      observed->PublishSpool(s, *q);
    };
  }
  running_->syncer = std::jthread([r = running_.get(), options, retry = spoolRetry_,
                                  published](std::stop_token stop) {
    SyncSpool(stop, r->spool, *r->spooled, options, retry, r->syncBeat, published);
  });
  running_->loops.Add(LoopHeartbeat{"the spool's sync thread", &running_->syncBeat});
}

Status Server::LaunchDelivery(const delivery::ServiceClientOptions& client) {
  delivery::DeliveryOptions options;
  options.client = client;
  options.maxRequestsInFlight = static_cast<size_t>(config.MaxRequestsInFlight);
  if (running_->observed) options.metrics = &running_->observed->metrics();
  running_->delivery = std::make_unique<delivery::DeliveryLoop>(
      logMessages, config.QuvCloudLogUrl, config.ApiKey(), options, running_->spooled.get());
  if (Status err = running_->delivery->Launch(); !err.ok()) return err;
  running_->loops.Add("the delivery loop",
                      [d = running_->delivery.get()](std::chrono::seconds) { return d->alive(); });
  return {};
}

void Server::LaunchSources(const std::optional<timespec>& earlierRun) {
  Running& r = *running_;
  Observability* const observed = r.observed.get();
  RecordSink& sink = r.Sink(logMessages);
  // In this order: the intake endpoint, one watcher per report directory,
  // one poller per RDS instance, one tail worker per log file.
  std::function<void(std::string_view)> onIntakeReply;
  if (observed) onIntakeReply = [observed](std::string_view error) { observed->IntakeReply(error); };
  if (auto intake = intake::serveIntakeEndpoint(
          config, r.Counted(sink, metrics::SourceKind::kIntake), std::move(onIntakeReply))) {
    r.sources.push_back(std::move(intake));
  }
  r.files = std::make_unique<files::FilesLoop>();
  r.files->Start();
  r.loops.Add("the files loop", [f = r.files.get()](std::chrono::seconds after) {
    return f->Responsive(after);
  });
  if (auto reports = report_directory::monitorReportDirectories(
          config, r.Counted(sink, metrics::SourceKind::kReport), *r.files)) {
    r.sources.push_back(std::move(reports));
  }
  slow_query::SlowQueryOptions slowQuery =
      observed ? observed->SlowQueryOptions() : slow_query::SlowQueryOptions{};
  if (r.startSpool) slowQuery.savedBounds = SavedSlowQueryBounds(*r.startSpool, config);
  if (auto pollers = slow_query::forwardSlowQueriesFromRDS(
          config, r.Counted(sink, metrics::SourceKind::kSlowQuery), std::move(slowQuery))) {
    r.sources.push_back(std::move(pollers));
  }
  tail::TailOptions tailOptions;
  if (spool::Spool* s = r.startSpool) {
    // Followed files resume where the last run's accepted records end.
    for (auto& [key, position] : s->Positions().files) tailOptions.resume.push_back(position);
    tailOptions.forget = [s](const std::string& stream, const std::string& path) {
      s->ForgetFilePosition(stream, path);
    };
    tailOptions.positionsSaved = true;
    tailOptions.earlierRun = earlierRun;
  }
  r.tail = tail::tailFiles(config, r.Counted(sink, metrics::SourceKind::kFile), registry,
                           *r.files, std::move(tailOptions));

  std::vector<LoopHeartbeat> beats;
  for (const auto& source : r.sources) source->Heartbeats(beats);
  r.tail->Heartbeats(beats);
  for (const LoopHeartbeat& beat : beats) r.loops.Add(beat);
}

std::string Server::StatusLine() const {
  if (const Observability* observed = running_->observed.get()) {
    if (std::string reason = observed->HealthReason(); !reason.empty()) {
      return "Delivery failing: " + reason;
    }
  }
  if (const spool::SpooledQueue* q = running_->spooled.get()) {
    if (!q->keepsWhatIsLeft()) {
      return fmt::format("Delivering; memory only until {} can be used: {} records waiting",
                         config.DataDirectory, q->recordsWaiting());
    }
    return fmt::format("Delivering; spool: {} records waiting, {} bytes on disk",
                       q->recordsWaiting(), q->spoolBytes());
  }
  return fmt::format("Delivering; queue: {} records, {} of {} bytes", logMessages.size(),
                     logMessages.waitingBytes(), logMessages.maxBytes());
}

void Server::Wait() {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stopChan.get_token(), [] { return false; });
}

void Server::Shutdown() {
  Running& r = *running_;
  notifier_.StopPinging();
  // Delivery keeps making room while the sources stop, so a source that
  // read a record while the queue was full still queues it.
  if (r.spooled) r.spooled->Stop();
  r.delivery->BeginStop();
  if (r.observed) r.observed->FilesStopping();
  for (auto& source : r.sources) source->Stop();
  r.tail->Stop();
  r.files->Stop();
  r.delivery->Stop();
  // Taken and not delivered, refused once the final flush was over, or
  // queued after it: all lost with the process, and said so once.
  size_t lost = r.delivery->undelivered() + logMessages.refusedAfterFinish() + logMessages.size();
  if (r.spooled) lost += r.spooled->refusedAfterFinish() + r.spooled->memoryOnlyWaiting();
  if (lost > 0) LOG_ERROR("{} records could not be delivered before exit", lost);
  if (r.observed) {
    r.observed->metrics().Dropped(metrics::DropReason::kExit, lost);
    r.observed->Stop();
  }
  r.syncer = {};  // stops and joins it: `spool` is this thread's again
  if (r.spool) {
    if (Status err = r.spool->Close(); !err.ok()) {
      LOG_ERROR("Closing the spool failed: {}", err.message());
    }
    // The stop delivers for a bounded time: what is left is not lost.
    if (uint64_t kept = r.spool->recordsWaiting(); kept > 0) {
      LOG_INFO("{} records wait in the spool in {}; they are delivered after the next start",
               kept, config.DataDirectory);
    }
  }
}

void Server::Close() {
  if (!logMessages.Stop()) return;
  notifier_.Stopping();
  stopChan.request_stop();
  LOG_INFO("Shutting down...");
}

}  // namespace qcla
