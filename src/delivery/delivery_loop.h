// DeliveryLoop: the task that empties the outbound queue into the log
// service (sendLogMessages), on a thread of its own.
//
// Every period (5 s, counted from the end of a flush) it takes the whole
// queue with one swap and posts it in batches of at most 500 records, cut
// in queue order, to base + "/ingest/"; no lock is held during the network,
// so sources never wait for the service. Up to maxRequestsInFlight batches
// are on their way at once, each on a kept connection of its own
// (RequestPool); how many actually go adapts to the service (SendWindow):
// one at first, more while a backlog waits and the service keeps up. A
// request that is to be the only one on its way (the window is one, or the
// flush caught up) is made on the loop's own thread.
//
// Requests may end in any order; what they delivered is released (the
// memory queue's bytes, the spool's delivered cursor) only over the
// longest prefix of batches answered 200 or dropped, so a crash re-sends at
// most the batches that were on their way. A batch that failed in
// transport, was answered 429 or 5xx, or was redirected by a 301/302/303
// (which drops the body) is kept: the flush sends nothing new, waits for
// the requests on their way and ends; the next attempt comes after a
// back-off (5 s, doubling up to 60 s, with jitter) instead of the period,
// and sends the kept batches again, in order, before any new one. The
// back-off also suppresses the early flush that half a full queue
// otherwise starts. Other statuses drop their batch.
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
// instead of the outbound queue: a flush takes batches until it has caught
// up, and commits each one (a cursor inside an append batch, when the
// batch ends there) once it and every batch before it are done. What is not
// committed stays in the spool: the stop delivers for at most stopLimit
// (5 s) and leaves the rest on disk for the next start; a stop that cannot
// deliver loses nothing, and undelivered counts nothing. A spooled queue
// that has no spool yet keeps nothing on disk: its final flush is not
// bounded, and the queue counts what it could not deliver
// (memoryOnlyWaiting).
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
#include "delivery/request_pool.h"
#include "delivery/send_window.h"
#include "delivery/service_client.h"
#include "metrics/metrics.h"
#include "spool/spooled_queue.h"

namespace qcla::delivery {

struct DeliveryOptions {
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds backoffInitial{5000};
  std::chrono::milliseconds backoffMax{60000};
  size_t batchSize = OutboundQueue::kBlockRecords;
  // Requests on their way at once, at most (max_requests_in_flight).
  size_t maxRequestsInFlight = 8;
  // An idle connection of the pool is closed after this long.
  std::chrono::milliseconds idleClose{60000};
  // With a spool, how long the final flush delivers before the stop
  // leaves the rest on disk.
  std::chrono::milliseconds stopLimit{5000};
  ServiceClientOptions client;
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

  // A batch cut from the queue or taken from the spool, until committed.
  struct Batch {
    enum class State { kWaiting, kSending, kDone };
    spool::SpooledQueue::Taken taken;  // end: the spool's cursor after it
    State state = State::kWaiting;     // kWaiting: not sent yet, or kept
  };

  void GuardedLoop(std::stop_token stop);  // sendLogMessages, kept alive
  void sendLogMessages(std::stop_token stop);
  void Drain();
  void GiveUp();  // finishes the queue and counts what is left undelivered
  // Sends batches until it caught up (or a request failed, or `stop` was
  // requested, or `until` passed), then waits for those on their way.
  Outcome Flush(std::stop_token stop,
                std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // The index in batches_ of the next batch to send: the first one kept,
  // else a new one; none when it caught up, the memory bound is reached or
  // a take failed (`readFailed`).
  std::optional<size_t> NextBatch(bool& caughtUp, bool& readFailed);
  // Cuts the next batch from the queue or takes it from the spool.
  bool CutBatch(bool& caughtUp, bool& readFailed);
  // Releases or commits the batches done at the front.
  void CommitPrefix();
  bool MoreThanOneBatchWaits() const;
  std::chrono::milliseconds NextBackoff();

  OutboundQueue& queue_;
  const std::string baseUrl_;
  const std::string shownUrl_;  // baseUrl_ without userinfo, for log lines
  const std::string ingestUrl_;
  const std::string apiKey_;
  const DeliveryOptions options_;
  std::unique_ptr<RequestPool> pool_;
  SendWindow window_;
  std::deque<RecordBlock> pending_;  // taken from the queue, not yet cut
  std::deque<Batch> batches_;        // cut, not yet committed, in order
  uint64_t firstBatch_ = 0;          // the number of batches_.front()
  size_t onTheirWay_ = 0;
  size_t batchBytes_ = 0;            // of batches_
  spool::SpooledQueue* const spooled_;
  std::chrono::milliseconds backoff_{0};
  std::atomic<bool> sourcesDone_{false};
  size_t undelivered_ = 0;
  std::mt19937 random_{std::random_device{}()};
  Heartbeat heartbeat_;
  std::jthread thread_;
};

}  // namespace qcla::delivery
