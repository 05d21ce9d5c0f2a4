// Observability: the agent's metrics and health endpoint, and the counting
// it needs from the other parts. The Server makes one when metrics_address
// is set; without it nothing is counted at all.
//
// Thread-safety: everything but the endpoint's own callbacks runs on the
// server's thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "core/outbound_queue.h"
#include "core/source.h"
#include "files/files_loop.h"
#include "metrics/counting_sink.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "sources/slow_query/slow_query_poller.h"
#include "spool/spool.h"
#include "spool/spooled_queue.h"

namespace qcla {

class Observability {
 public:
  // Null when config.MetricsAddress is empty.
  static std::unique_ptr<Observability> Create(const Config& config);
  ~Observability();  // Stop

  metrics::Metrics& metrics() { return metrics_; }

  // A sink in front of `inner` that counts what one kind of source queues.
  RecordSink& Count(RecordSink& inner, metrics::SourceKind kind);

  // Options for the slow-query pollers that count their polls.
  slow_query::SlowQueryOptions SlowQueryOptions();

  // Starts the endpoint; a failure is logged at CRITICAL and the agent runs
  // on without it. `spool` and `spooled` may be null, `tail` too.
  // REQUIRES: every reference outlives Stop.
  void Serve(const OutboundQueue& queue, spool::Spool* spool, spool::SpooledQueue* spooled,
             files::FilesLoop& files, Source* tail);

  // The files loop is about to stop: scrapes no longer ask it.
  void FilesStopping();

  void Stop();

 private:
  explicit Observability(const Config& config);
  metrics::Page render(std::string_view path);
  metrics::Gauges gauges();

  const std::string address_;
  metrics::Metrics metrics_;
  std::deque<metrics::CountingSink> sinks_;
  std::unique_ptr<metrics::MetricsServer> server_;

  const OutboundQueue* queue_ = nullptr;
  spool::Spool* spool_ = nullptr;
  spool::SpooledQueue* spooled_ = nullptr;
  files::FilesLoop* files_ = nullptr;
  Source* tail_ = nullptr;
  std::mutex filesMu_;  // held while a scrape asks the files loop
  bool filesOpen_ = true;
};

}  // namespace qcla
