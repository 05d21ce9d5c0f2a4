// Metrics: the agent's counters, its health, and their text for a scrape.
//
// Counting happens where records pass narrow points: a sink per source kind
// (records accepted, intake refusals), the delivery loop (one call per
// request), the slow-query pollers (one call per poll). Each counter is a
// relaxed atomic on a cache line of its own, so the threads that count
// never share a line and never wait: one uncontended add per append call.
// Everything else (queue and spool figures, followed files, the process)
// comes with each scrape in the Gauges it is handed: figures the loops
// published, never a call that waits on one of them.
//
// The age of the oldest waiting record needs no time stamp per record:
// records leave in the order they were accepted, so once a second Sample
// notes how many had been accepted by then, and the oldest waiting record
// is the first one past those delivered or dropped. Its age is known to
// the second; records kept from a previous run count from this start.
//
// Health: a request that is not answered 200 starts (or continues) a
// failing stretch, a 200 ends it, and so does a stretch whose last failure
// was a refused batch (a 4xx) once that refusal is kRejectionCounts old:
// an idle agent has no next batch to end it. The agent is unhealthy once
// the stretch has lasted the threshold (30 s unless set otherwise), while
// the oldest waiting record has waited the threshold although requests
// succeed (delivery is stuck), and while a loop shows no progress.
//
// Thread-safety: the counting calls from any thread; Sample, Render and
// health from the metrics endpoint's thread (any one thread at a time).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/log_message.h"
#include "metrics/histogram.h"
#include "metrics/process_stats.h"

namespace qcla::metrics {

inline constexpr std::string_view kPrefix = "quv_cloud_log_agent_";

using qcla::kSourceKinds;
using qcla::SourceKind;

// How the intake endpoint answered a post.
enum class IntakeResult { kOk, kQueueFull, kBusy, kTooLong, kBadRequest };
inline constexpr size_t kIntakeResults = 5;

// Why records were given up.
enum class DropReason {
  kRejected,  // the service answered a status that is not retried (a 4xx)
  kExit,      // still waiting when the agent stopped, in memory only
};
inline constexpr size_t kDropReasons = 2;

class Counter {
 public:
  void add(uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<uint64_t> v_{0};
};

struct FileLag {
  std::string stream;
  std::string path;
  uint64_t lagBytes = 0;
};

// What a scrape reads from the rest of the agent.
struct Gauges {
  uint64_t queueBytes = 0;
  uint64_t maxQueueBytes = 0;
  uint64_t maxSpoolBytes = 0;  // 0 without a spool
  // Records waiting for delivery: known exactly with a spool; without one
  // the counters tell it (accepted minus delivered and dropped).
  bool recordsWaitingKnown = false;
  uint64_t recordsWaiting = 0;
  uint64_t spoolBytes = 0;
  uint64_t spoolDamaged = 0;  // damaged stretches and records the spool skipped
  uint64_t filesFollowed = 0;
  uint64_t filesPolled = 0;  // followed without a change watch
  std::vector<FileLag> files;
};

struct Health {
  bool healthy = true;
  std::string reason;  // why not, empty while healthy
  std::string json;    // the body of the answer
};

// What health() is told besides the counters.
struct HealthInput {
  uint64_t oldestRecordAgeSeconds = 0;
  std::vector<std::string> stuckLoops;  // loops that showed no progress in time
  uint64_t stuckAfterSeconds = 60;      // ... within this long
};

class Metrics {
 public:
  using SystemClock = std::chrono::system_clock;

  // A refused batch keeps the agent failing this long (unless another
  // failure follows).
  static constexpr std::chrono::seconds kRejectionCounts{30};

  explicit Metrics(std::chrono::seconds failingThreshold = std::chrono::seconds(30),
                   std::string version = "");

  // Sources.
  void Accepted(SourceKind kind, uint64_t records) {
    accepted_[static_cast<size_t>(kind)].add(records);
  }
  void AcceptedBytes(SourceKind kind, uint64_t bytes) {
    acceptedBytes_[static_cast<size_t>(kind)].add(bytes);
  }
  // One call per intake reply.
  void IntakeReply(IntakeResult result) { intake_[static_cast<size_t>(result)].add(1); }
  void Dropped(DropReason reason, uint64_t records) {
    dropped_[static_cast<size_t>(reason)].add(records);
  }

  // Delivery: one call per request.
  void RequestBytes(uint64_t bytes) { requestBytes_.add(bytes); }
  // The service answered 200 for `batch`: its records are counted as
  // delivered, each under the kind of source it came from.
  void RequestOk(std::span<const LogMessage> batch,
                 SystemClock::time_point now = SystemClock::now());
  // `kept`: the batch is sent again later; otherwise it was given up.
  // `reason` is the text the agent logged for the failure.
  void RequestFailed(bool kept, uint64_t records, std::string reason,
                     SystemClock::time_point now = SystemClock::now());
  // An ingest request went on its way; it ended after `seconds` with the
  // HTTP status `code` (0: no answer). From the threads that post.
  void RequestBegun() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  void RequestEnded(int code, double seconds);

  // Slow-query pollers. Hosts are declared before the pollers start.
  void DeclareSlowQueryHost(const std::string& host);
  void SlowQueryPoll(const std::string& host, bool ok,
                     SystemClock::time_point now = SystemClock::now());

  // Once a second, from the endpoint's thread.
  void Sample(SystemClock::time_point now = SystemClock::now());

  // How long the oldest of `waiting` records has waited; endpoint thread.
  uint64_t OldestAgeSeconds(uint64_t waiting, SystemClock::time_point now = SystemClock::now());
  // Records waiting by the counters alone (accepted minus delivered and
  // dropped), for when no spool knows them exactly.
  uint64_t CountedWaiting() const;

  Health health(const HealthInput& input, SystemClock::time_point now = SystemClock::now()) const;

  std::string Render(const Gauges& gauges, const ProcessStats& process,
                     SystemClock::time_point now = SystemClock::now());

  uint64_t accepted() const;  // every source kind together
  uint64_t done() const;      // delivered plus dropped

 private:
  enum RequestOutcome { kOk, kRetry, kRejected };  // indexes requests_

  const std::chrono::seconds failingThreshold_;
  const std::string version_;
  std::array<Counter, kSourceKinds> accepted_;
  std::array<Counter, kSourceKinds> acceptedBytes_;
  std::array<Counter, kIntakeResults> intake_;
  // By source kind; [kSourceKinds]: records of no known kind.
  std::array<Counter, kSourceKinds + 1> delivered_;
  Counter requestBytes_;
  std::array<Counter, kDropReasons> dropped_;
  std::array<Counter, 3> requests_;
  std::atomic<int64_t> lastDeliveryMs_{0};  // since the epoch; 0: none yet
  std::atomic<int64_t> failingSinceMs_{0};  // 0: not failing
  std::atomic<int64_t> lastFailureMs_{0};
  std::atomic<bool> lastFailureRejected_{false};
  std::atomic<int64_t> inFlight_{0};
  Histogram requestSeconds_;
  // Answers by status code; [0]: no answer.
  static constexpr size_t kCodes = 600;
  std::array<std::atomic<uint64_t>, kCodes> responses_{};

  mutable std::mutex reasonMu_;
  std::string failingReason_;

  // Fixed before the pollers start, then only read.
  struct Polls {
    std::array<Counter, 2> outcome;            // ok, failed
    std::atomic<int64_t> lastSuccessMs{0};  // 0: none yet
  };
  std::map<std::string, std::unique_ptr<Polls>> polls_;

  // The endpoint thread's: (time, records accepted by then), oldest first.
  struct Mark {
    SystemClock::time_point at;
    uint64_t accepted;
  };
  std::deque<Mark> marks_;
  SystemClock::time_point started_;
};

}  // namespace qcla::metrics
