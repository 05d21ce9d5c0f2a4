/*
 * Collects the agent's metrics and health and serves them on the metrics address. Serve stores the
 * queue, the optional spool and file follower, and the loop watch, then starts a metrics server
 * that calls Tick on its own schedule and Render for each request. RefreshFiles rebuilds the
 * followed-file list on the files loop once a second. Values made on other threads reach the
 * renderer through relaxed atomics (spool figures), filesMu_ (file lag) or reasonMu_ (health
 * reason). Serve sets every pointer Render and Tick read before the server starts.
 */
#include "agent/observability.h"

#include "config/command_line.h"
#include "logging/logger.h"
#include "metrics/exposition.h"
#include "metrics/process_stats.h"
#include "sources/intake/intake_handler.h"
#include "sources/tail/tail_files.h"

namespace qcla {

namespace {
constexpr auto kFilesRefresh = std::chrono::seconds(1);
}  // namespace

std::unique_ptr<Observability> Observability::Create(const Config& config) {
  // An empty address turns the feature off: the caller gets null, and nothing is counted or
  // served.
  if (config.MetricsAddress.empty()) return nullptr;
  return std::unique_ptr<Observability>(new Observability(config));
}

Observability::Observability(const Config& config)
    : address_(config.MetricsAddress),
      maxQueueBytes_(static_cast<uint64_t>(config.MaxQueueBytes)),
      maxSpoolBytes_(static_cast<uint64_t>(config.MaxSpoolBytes)),
      metrics_(std::chrono::seconds(config.HealthFailingAfter), std::string(kVersion)) {
  for (const RDSInstance& instance : config.RDSSlowQueryInstances) {
    metrics_.DeclareSlowQueryHost(instance.Host);
  }
}

Observability::~Observability() { Stop(); }

RecordSink& Observability::Count(RecordSink& inner, metrics::SourceKind kind) {
  // The counting sink stays in sinks_ for this object's lifetime; callers write through the
  // returned reference rather than to inner.
  return sinks_.emplace_back(inner, metrics_, kind);
}

slow_query::SlowQueryOptions Observability::SlowQueryOptions() {
  slow_query::SlowQueryOptions options;
  options.onPoll = [this](const std::string& host, bool ok) { metrics_.SlowQueryPoll(host, ok); };
  return options;
}

void Observability::IntakeReply(std::string_view errorText) {
  using metrics::IntakeResult;
  // The error text is compared with the intake's fixed texts; any other non-empty text counts as a
  // bad request.
  IntakeResult result = errorText.empty()                       ? IntakeResult::kOk
                        : errorText == intake::kQueueFull       ? IntakeResult::kQueueFull
                        : errorText == intake::kBusy            ? IntakeResult::kBusy
                        : errorText == intake::kMessageTooLong  ? IntakeResult::kTooLong
                                                                : IntakeResult::kBadRequest;
  metrics_.IntakeReply(result);
}

void Observability::Serve(const OutboundQueue& queue, spool::Spool* spool,
                          spool::SpooledQueue* spooled, files::FilesLoop& files, tail::FileTail* tail,
                          LoopWatch& loops) {
  queue_ = &queue;
  spooled_ = spooled != nullptr;
  files_ = &files;
  tail_ = tail;
  loops_ = &loops;
  // The spool figures are published once here, so they hold real values before the first scrape.
  if (spooled) PublishSpool(spool, *spooled);
  if (tail_) {
    // The timer uses the files loop's context, and the first refresh is posted there, so
    // RefreshFiles reads tail_ only on that loop.
    filesTimer_.emplace(files.context());
    files.Post([this] { RefreshFiles(); });
  }
  metrics::MetricsServerOptions options;
  options.listenAddress = address_;
  options.onTick = [this] { Tick(); };
  auto server = std::make_unique<metrics::MetricsServer>(
      options, [this](std::string_view path) { return Render(path); });
  // On failure no server is kept and no heartbeat is registered, so the agent runs on without
  // metrics or /health.
  if (Status err = server->Start(); !err.ok()) {
    LOG_CRITICAL("Unable to serve metrics: {}", err.message());
    return;
  }
  LOG_INFO("Serving metrics and health on {}", address_);
  // The heartbeat address stays valid after the move below, because moving the unique_ptr does not
  // move the server object.
  loops.Add(LoopHeartbeat{"the metrics endpoint", &server->heartbeat()});
  server_ = std::move(server);
}

void Observability::PublishSpool(const spool::Spool* spool, const spool::SpooledQueue& spooled) {
  // Without a spool the stats are zero, while the queue's own counts are still published.
  spool::SpoolStats stats = spool ? spool->stats() : spool::SpoolStats{};
  spoolBytes_.store(stats.spoolBytes, std::memory_order_relaxed);
  // The queue's count includes the records it holds without a spool.
  spoolRecords_.store(spooled.recordsWaiting(), std::memory_order_relaxed);
  spoolDamaged_.store(stats.damaged, std::memory_order_relaxed);
  spoolMemoryBytes_.store(spooled.memoryBytes(), std::memory_order_relaxed);
}

void Observability::RefreshFiles() {
  // Once FilesStopping clears the flag, the chain ends here because no new timer is armed.
  if (!filesOpen_.load(std::memory_order_relaxed)) return;
  std::vector<metrics::FileLag> files;
  uint64_t polled = 0;
  for (tail::FollowedFile& f : tail_->Followed()) {
    polled += f.polled ? 1 : 0;
    files.push_back(metrics::FileLag{std::move(f.stream), std::move(f.path), f.lagBytes});
  }
  {
    std::lock_guard lock(filesMu_);
    // The list is built outside the lock and swapped in, so filesMu_ is held only briefly.
    followed_.swap(files);
    filesPolled_ = polled;
  }
  filesTimer_->expires_after(kFilesRefresh);
  filesTimer_->async_wait([this](boost::system::error_code ec) {
    // A cancelled or failed wait ends the refresh chain.
    if (!ec) RefreshFiles();
  });
}

void Observability::FilesStopping() { filesOpen_.store(false, std::memory_order_relaxed); }

void Observability::Stop() {
  if (server_) server_->Stop();
  // The destructor calls Stop as well; after the reset, a second call does nothing.
  server_.reset();
}

std::string Observability::HealthReason() const {
  std::lock_guard lock(reasonMu_);
  return healthReason_;
}

void Observability::Tick() {
  metrics_.Sample();
  metrics::Health h = CheckHealth();
  std::lock_guard lock(reasonMu_);
  // Only the reason is cached, for HealthReason; /health computes its own result on each request.
  healthReason_ = std::move(h.reason);
}

metrics::Gauges Observability::CollectGauges() {
  metrics::Gauges g;
  g.maxQueueBytes = maxQueueBytes_;
  if (spooled_) {
    g.queueBytes = spoolMemoryBytes_.load(std::memory_order_relaxed);
    g.recordsWaitingKnown = true;
    g.recordsWaiting = spoolRecords_.load(std::memory_order_relaxed);
    g.spoolBytes = spoolBytes_.load(std::memory_order_relaxed);
    g.spoolDamaged = spoolDamaged_.load(std::memory_order_relaxed);
    g.maxSpoolBytes = maxSpoolBytes_;
  } else {
    g.queueBytes = queue_->waitingBytes();
  }
  {
    std::lock_guard lock(filesMu_);
    g.files = followed_;
    g.filesPolled = filesPolled_;
  }
  g.filesFollowed = g.files.size();
  return g;
}

metrics::Health Observability::CheckHealth() {
  metrics::HealthInput input;
  // With a spool, the oldest age is judged from the spool's record count; otherwise it comes from
  // the records the metrics counted.
  uint64_t waiting = spooled_ ? spoolRecords_.load(std::memory_order_relaxed)
                              : metrics_.CountedWaiting();
  input.oldestRecordAgeSeconds = metrics_.OldestAgeSeconds(waiting);
  input.stuckLoops = loops_->Stuck();
  input.stuckAfterSeconds = static_cast<uint64_t>(loops_->stuckAfter().count());
  return metrics_.health(input);
}

metrics::Page Observability::Render(std::string_view path) {
  if (path == "/health") {
    metrics::Health h = CheckHealth();
    // An unhealthy agent answers 503, so a plain HTTP status check fails. Every other path gets
    // the metrics page.
    return metrics::Page{h.healthy ? 200u : 503u, "application/json", std::move(h.json) + "\n"};
  }
  return metrics::Page{200, std::string(metrics::kContentType),
                       metrics_.Render(CollectGauges(), metrics::ReadProcessStats())};
}

}  // namespace qcla
