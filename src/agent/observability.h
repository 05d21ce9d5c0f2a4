// Observability: the agent's metrics and health endpoint, and the counting
// it needs from the other parts. The Server makes one when metrics_address
// is set; without it nothing is counted at all.
//
// A scrape never waits on another loop: each loop publishes its figures
// here and the endpoint only reads them. The files loop refreshes the list
// of followed files once a second from a timer of its own, the spool's
// sync thread the spool's figures after each sync; the memory queue's are
// read under its lock, which no one holds across a wait.
//
// Thread-safety: Create, Count, SlowQueryOptions, Serve, FilesStopping and
// Stop on the server's thread; PublishSpool on the spool's sync thread;
// HealthReason from any thread; the rest on the endpoint's thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "agent/loop_watch.h"
#include "config/config.h"
#include "core/outbound_queue.h"
#include "core/source.h"
#include "files/files_loop.h"
#include "metrics/counting_sink.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "sources/slow_query/slow_query_poller.h"
#include "sources/tail/tail_files.h"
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
  // Counts each intake reply by its error text.
  void IntakeReply(std::string_view errorText);

  // Starts the endpoint; a failure is logged at CRITICAL and the agent runs
  // on without it. `spool` and `spooled` may be null, `tail` too (`spool`
  // is null, and `spooled` not, while the spool is not taken up yet). The
  // endpoint's own loop joins `loops`.
  // REQUIRES: every reference outlives Stop.
  void Serve(const OutboundQueue& queue, spool::Spool* spool, spool::SpooledQueue* spooled,
             files::FilesLoop& files, tail::FileTail* tail, LoopWatch& loops);

  // The spool's figures, published by its sync thread (which may start
  // before Serve); `spool` is null while the queue has none yet.
  void PublishSpool(const spool::Spool* spool, const spool::SpooledQueue& spooled);

  // Why /health answers 503 now (as of the endpoint's last tick); empty
  // while it answers 200.
  std::string HealthReason() const;

  // The files loop is about to stop: its refresh ends.
  void FilesStopping();

  void Stop();

 private:
  explicit Observability(const Config& config);
  metrics::Page Render(std::string_view path);
  metrics::Gauges CollectGauges();
  metrics::Health CheckHealth();
  void Tick();
  void RefreshFiles();  // on the files loop

  const std::string address_;
  const uint64_t maxQueueBytes_;
  const uint64_t maxSpoolBytes_;
  metrics::Metrics metrics_;
  std::deque<metrics::CountingSink> sinks_;
  std::unique_ptr<metrics::MetricsServer> server_;

  const OutboundQueue* queue_ = nullptr;
  bool spooled_ = false;
  LoopWatch* loops_ = nullptr;

  // Published by the spool's sync thread.
  std::atomic<uint64_t> spoolBytes_{0};
  std::atomic<uint64_t> spoolRecords_{0};
  std::atomic<uint64_t> spoolMemoryBytes_{0};
  std::atomic<uint64_t> spoolDamaged_{0};

  // Published by the files loop.
  files::FilesLoop* files_ = nullptr;
  tail::FileTail* tail_ = nullptr;
  std::optional<boost::asio::steady_timer> filesTimer_;  // files loop only
  std::atomic<bool> filesOpen_{true};
  mutable std::mutex filesMu_;  // held only to swap or copy the list
  std::vector<metrics::FileLag> followed_;
  uint64_t filesPolled_ = 0;  // of followed_: without a change watch

  mutable std::mutex reasonMu_;
  std::string healthReason_;  // as of the endpoint's last tick
};

}  // namespace qcla
