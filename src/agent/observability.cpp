#include "agent/observability.h"

#include "logging/logger.h"
#include "metrics/exposition.h"
#include "metrics/process_stats.h"
#include "sources/tail/tail_files.h"

namespace qcla {

std::unique_ptr<Observability> Observability::Create(const Config& config) {
  if (config.MetricsAddress.empty()) return nullptr;
  return std::unique_ptr<Observability>(new Observability(config));
}

Observability::Observability(const Config& config)
    : address_(config.MetricsAddress),
      metrics_(std::chrono::seconds(config.HealthFailingAfter)) {
  for (const RDSInstance& instance : config.RDSSlowQueryInstances) {
    metrics_.DeclareSlowQueryHost(instance.Host);
  }
}

Observability::~Observability() { Stop(); }

RecordSink& Observability::Count(RecordSink& inner, metrics::SourceKind kind) {
  return sinks_.emplace_back(inner, metrics_, kind);
}

slow_query::SlowQueryOptions Observability::SlowQueryOptions() {
  slow_query::SlowQueryOptions options;
  options.onPoll = [this](const std::string& host, bool ok) { metrics_.SlowQueryPoll(host, ok); };
  return options;
}

void Observability::Serve(const OutboundQueue& queue, spool::Spool* spool,
                          spool::SpooledQueue* spooled, files::FilesLoop& files, Source* tail) {
  queue_ = &queue;
  spool_ = spool;
  spooled_ = spooled;
  files_ = &files;
  tail_ = tail;
  metrics::MetricsServerOptions options;
  options.listenAddress = address_;
  options.onTick = [this] { metrics_.Sample(); };
  auto server = std::make_unique<metrics::MetricsServer>(
      options, [this](std::string_view path) { return render(path); });
  if (Status err = server->Start()) {
    LOG_CRITICAL("Unable to serve metrics: {}", err.message());
    return;
  }
  LOG_INFO("Serving metrics and health on port {}", server->port());
  server_ = std::move(server);
}

void Observability::FilesStopping() {
  std::lock_guard lock(filesMu_);
  filesOpen_ = false;
}

void Observability::Stop() {
  if (server_) server_->Stop();
  server_.reset();
}

metrics::Gauges Observability::gauges() {
  metrics::Gauges g;
  g.queueBytes = spooled_ ? spooled_->memoryBytes() : queue_->waitingBytes();
  if (spool_) {
    g.recordsWaitingKnown = true;
    g.recordsWaiting = spool_->recordsWaiting();
    g.spoolBytes = spool_->spoolBytes();
  }
  std::vector<tail::FollowedFile> followed;
  {
    // The files loop answers between two turns of its work; the scrape
    // waits for it, no source does.
    std::lock_guard lock(filesMu_);
    if (filesOpen_ && tail_) {
      followed = files_->Call([t = tail_] { return tail::followedFiles(*t); });
    }
  }
  g.filesFollowed = followed.size();
  for (tail::FollowedFile& f : followed) {
    g.filesPolled += f.polled ? 1 : 0;
    g.files.push_back(metrics::FileLag{std::move(f.stream), std::move(f.path), f.lagBytes});
  }
  return g;
}

metrics::Page Observability::render(std::string_view path) {
  if (path == "/health") {
    metrics::Health h = metrics_.health();
    return metrics::Page{h.healthy ? 200u : 503u, "application/json", std::move(h.json) + "\n"};
  }
  return metrics::Page{200, std::string(metrics::kContentType),
                       metrics_.Render(gauges(), metrics::ReadProcessStats())};
}

}  // namespace qcla
