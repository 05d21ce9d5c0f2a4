// DeliveryLoop: the task that empties the outbound queue into the log
// service (sendLogMessages), on a thread of its own.
//
// Every period (5 s, counted from the end of a flush) it takes the whole
// queue with one swap and posts it in batches of at most 500 records, in
// queue order, to base + "/ingest/", over one kept connection; no lock is
// held during the network, so sources never wait for the service. A batch
// that failed in transport, was answered 429 or 5xx, or was redirected by
// a 301/302/303 (which drops the body) is kept and sent again, before newer records, at
// the next attempt; that attempt comes after a back-off (5 s, doubling up to
// 60 s, with jitter) instead of the period, and the back-off also suppresses
// the early flush that half a full queue otherwise starts. Other statuses
// drop their batch.
//
// Stopping comes in two steps, so that nothing a source read is lost to a
// full queue: BeginStop (while the sources stop) makes the loop flush as
// soon as an appender waits for room, and Stop (once every source has
// stopped) makes the final flush and ends the thread. A request that fails
// while stopping ends the stop at once (no back-off): the queue is then
// finished, and what was not delivered is counted in undelivered.
// URLs are logged without their userinfo.
//
// With a spool (a SpooledQueue given at construction), records come from it
// instead of the outbound queue: a flush takes whole append batches until it
// has caught up, posts them 500 at a time, and commits each taken chunk once
// every batch of it was answered 200 or dropped. What is not committed stays
// in the spool: a stop that cannot deliver loses nothing, and undelivered
// counts nothing.
//
// Thread-safety: Launch and Stop are called from one thread (the server's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/heartbeat.h"
#include "core/log_message.h"
#include "core/outbound_queue.h"
#include "delivery/batch_encoder.h"
#include "delivery/service_client.h"
#include "metrics/metrics.h"
#include "spool/spooled_queue.h"

namespace qcla::delivery {

struct DeliveryOptions {
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds backoffInitial{5000};
  std::chrono::milliseconds backoffMax{60000};
  size_t batchSize = OutboundQueue::kBlockRecords;
  ClientOptions client;
  // Told of every request's outcome, when given; must outlive the loop.
  metrics::Metrics* metrics = nullptr;
};

class DeliveryLoop final {
 public:
  // REQUIRES: `spooled`, when given, outlives the loop.
  DeliveryLoop(OutboundQueue& queue, std::string baseUrl, std::string apiKey,
               DeliveryOptions options = {}, spool::SpooledQueue* spooled = nullptr);
  ~DeliveryLoop();  // stops (with the final flush) if still running

  // Builds the client and starts the thread; the first flush runs at once.
  Status Launch();

  // The sources are stopping: deliver whatever keeps them waiting for room,
  // without waiting for the period or a back-off.
  void BeginStop();

  // Makes the final flush (each request still within its time limit) and
  // returns once the thread has ended. Records it could not deliver then
  // are lost; each failed request was logged.
  void Stop();

  // Records taken from the queue and not delivered when the thread ended
  // (valid after Stop).
  size_t undelivered() const { return undelivered_; }

  // False once the loop has spent longer than it promised on one step (a
  // request, a take, a sleep until its deadline): it is stuck. From any
  // thread.
  bool alive() const { return heartbeat_.Alive(); }
  // What a step other than a sleep may take before the loop counts as
  // stuck: a request ends within its 15 s time limit.
  static constexpr std::chrono::seconds kStepLimit{60};

 private:
  enum class Outcome { kDone, kRetryLater };

  void guardedLoop(std::stop_token stop);  // sendLogMessages, kept alive
  void sendLogMessages(std::stop_token stop);
  void drain();
  void giveUp();  // finishes the queue and counts what is left undelivered
  Outcome flush();
  Outcome flushSpooled();
  // Posts one batch; true when it is done with (answered 200, or dropped).
  bool post(std::span<const LogMessage> batch);
  std::chrono::milliseconds nextBackoff();

  OutboundQueue& queue_;
  const std::string baseUrl_;
  const std::string shownUrl_;  // baseUrl_ without userinfo, for log lines
  const std::string ingestUrl_;
  const std::string apiKey_;
  const DeliveryOptions options_;
  std::unique_ptr<ServiceClient> client_;
  BatchEncoder encoder_;
  std::deque<RecordBlock> pending_;  // taken, not yet delivered or dropped
  spool::SpooledQueue* const spooled_;
  // With a spool: the chunk taken and not yet committed, and how many of
  // its records were posted already.
  std::optional<spool::SpooledQueue::Taken> spooledPending_;
  size_t spooledPosted_ = 0;
  std::chrono::milliseconds backoff_{0};
  std::atomic<bool> sourcesDone_{false};
  size_t undelivered_ = 0;
  std::mt19937 random_{std::random_device{}()};
  Heartbeat heartbeat_;
  std::jthread thread_;
};

}  // namespace qcla::delivery
