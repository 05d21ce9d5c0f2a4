// DeliveryLoop: the task that empties the outbound queue into the log
// service (sendLogMessages), on a thread of its own.
//
// Every period (5 s, counted from the end of a flush) it takes the whole
// queue with one swap and posts it in batches of at most 500 records, in
// queue order, to base + "/ingest/"; no lock is held during the network, so
// sources never wait for the service. A batch that failed in transport or
// was answered 429 or 5xx is kept and sent again, before newer records, at
// the next attempt; that attempt comes after a back-off (5 s, doubling up to
// 60 s, with jitter) instead of the period, and the back-off also suppresses
// the early flush that half a full queue otherwise starts. Other statuses
// drop their batch. Stop makes one final flush and ends the thread.
//
// Thread-safety: Launch and Stop are called from one thread (the server's).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log_message.h"
#include "core/outbound_queue.h"
#include "delivery/batch_encoder.h"
#include "delivery/service_client.h"

namespace qcla::delivery {

struct DeliveryOptions {
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds backoffInitial{5000};
  std::chrono::milliseconds backoffMax{60000};
  size_t batchSize = OutboundQueue::kBlockRecords;
  ClientOptions client;
};

class DeliveryLoop final {
 public:
  DeliveryLoop(OutboundQueue& queue, std::string baseUrl, std::string apiKey,
               DeliveryOptions options = {});
  ~DeliveryLoop();  // stops (with the final flush) if still running

  // Builds the client and starts the thread; the first flush runs at once.
  Status Launch();

  // Makes the final flush (each request still within its time limit) and
  // returns once the thread has ended. Records it could not deliver then
  // are lost; each failed request was logged.
  void Stop();

 private:
  enum class Outcome { kDone, kRetryLater };

  void sendLogMessages(std::stop_token stop);
  Outcome flush();
  std::chrono::milliseconds nextBackoff();

  OutboundQueue& queue_;
  const std::string baseUrl_;
  const std::string ingestUrl_;
  const std::string apiKey_;
  const DeliveryOptions options_;
  std::unique_ptr<ServiceClient> client_;
  BatchEncoder encoder_;
  std::deque<RecordBlock> pending_;  // taken, not yet delivered or dropped
  std::chrono::milliseconds backoff_{0};
  std::mt19937 random_{std::random_device{}()};
  std::jthread thread_;
};

}  // namespace qcla::delivery
