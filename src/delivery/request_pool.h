// RequestPool: the ingest requests on their way to the log service, each on
// a thread and a kept connection of its own.
//
// The HTTP client is blocking (one exchange per thread at a time), so
// several requests at once take several clients: the pool holds up to
// `connections` of them, each with the thread that uses it. A thread and
// its client start with the first request that finds no idle one; an idle
// client closes its connection after `idleClose` (60 s) without a request,
// and opens a new one with the next. The most recently used idle client
// takes the next request, so a window of one always uses the same
// connection and the others close.
//
// A request can also run on the caller's thread (RunHere), on the client
// that a pool thread would have used next: with one request on its way at
// a time, handing each batch to another thread and its outcome back costs
// more than the exchange itself on a near service.
//
// Each request logs its outcome as the delivery loop always did ("Successfully
// posted payload ...", or the CRITICAL line of its failure) and tells the
// metrics, from the thread that made it.
//
// Thread-safety: Submit, RunHere and WaitOne from one thread (the delivery
// thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/log_message.h"
#include "delivery/service_client.h"
#include "metrics/metrics.h"

namespace qcla::delivery {

// Where the batches go, and how they are told apart in log lines.
struct IngestTarget {
  std::string ingestUrl;
  std::string shownUrl;  // the base URL without userinfo
  std::string apiKey;
};

class RequestPool {
 public:
  enum class BatchOutcome {
    kDelivered,  // answered 200
    kKept,       // no answer, a redirect that dropped the body, 429, 5xx: send again
    kDropped,    // any other status: given up
  };
  struct Done {
    uint64_t id;
    BatchOutcome result;
  };

  // REQUIRES: connections >= 1; `metrics`, when given, outlives the pool.
  RequestPool(size_t connections, std::chrono::milliseconds idleClose, ServiceClientOptions client,
              IngestTarget target, metrics::Metrics* metrics);
  // Waits for the requests on their way (each ends within its time limit)
  // and ends every thread.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Posts `batch` on an idle connection; WaitOne tells its outcome under
  // `id`. The records must stay in place until then.
  // REQUIRES: fewer than `connections` requests on their way.
  void Submit(uint64_t id, std::span<const LogMessage> batch);

  // Posts `batch` on the idle connection Submit would use, from this
  // thread, and returns its outcome (WaitOne does not tell it).
  // REQUIRES: fewer than `connections` requests on their way.
  Done RunHere(uint64_t id, std::span<const LogMessage> batch);

  // Waits until a request ended. REQUIRES: a request on its way.
  Done WaitOne();

  size_t onTheirWay() const;

 private:
  struct Worker;
  // An idle worker, or a new one. REQUIRES: mu_ held.
  Worker& TakeIdle();
  // A request of `w` ended: it is idle from now. REQUIRES: mu_ held.
  void BackToIdle(Worker& w);
  void Run(Worker& w, std::stop_token stop);
  // Post, with an exception counted as a kept batch. Off the lock.
  BatchOutcome PostGuarded(Worker& w, std::span<const LogMessage> batch);
  BatchOutcome Post(Worker& w, std::span<const LogMessage> batch);

  const size_t max_;
  const std::chrono::milliseconds idleClose_;
  const ServiceClientOptions client_;
  const IngestTarget target_;
  metrics::Metrics* const metrics_;

  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  std::deque<Done> done_;
  std::vector<Worker*> idle_;  // most recently used last
  size_t onTheirWay_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;  // last: their threads end first
};

}  // namespace qcla::delivery
