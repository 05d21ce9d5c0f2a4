#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>

#include "metrics/exposition.h"
#include "text/json_string.h"

namespace qcla::metrics {

namespace {

// Marks kept for the oldest record's age; past it every other one goes, so
// a long stretch without scrapes costs resolution, not memory.
constexpr size_t kMaxMarks = 4096;

int64_t EpochMs(Metrics::SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr std::string_view kSourceNames[kSourceKinds] = {"file", "report", "slow_query",
                                                          "intake"};
constexpr std::string_view kDropNames[kDropReasons] = {"rejected", "exit"};
constexpr std::string_view kResultNames[3] = {"ok", "retry", "rejected"};

}  // namespace

Metrics::Metrics(std::chrono::seconds failingThreshold)
    : failingThreshold_(failingThreshold), started_(SystemClock::now()) {
  marks_.push_back(Mark{started_, 0});
}

void Metrics::RequestOk(uint64_t records, SystemClock::time_point now) {
  requests_[kOk].add(1);
  delivered_.add(records);
  lastDeliveryMs_.store(EpochMs(now), std::memory_order_relaxed);
  failingSinceMs_.store(0, std::memory_order_relaxed);
}

void Metrics::RequestFailed(bool kept, uint64_t records, std::string reason,
                            SystemClock::time_point now) {
  requests_[kept ? kRetry : kRejected].add(1);
  if (!kept) Dropped(DropReason::kRejected, records);
  {
    std::lock_guard lock(reasonMu_);
    failingReason_ = std::move(reason);
  }
  int64_t none = 0;
  failingSinceMs_.compare_exchange_strong(none, EpochMs(now), std::memory_order_relaxed);
}

void Metrics::DeclareSlowQueryHost(const std::string& host) {
  auto& slot = polls_[host];
  if (!slot) slot = std::make_unique<std::array<Counter, 2>>();
}

void Metrics::SlowQueryPoll(const std::string& host, bool ok) {
  auto it = polls_.find(host);
  if (it != polls_.end()) (*it->second)[ok ? 0 : 1].add(1);
}

uint64_t Metrics::accepted() const {
  uint64_t n = 0;
  for (const Counter& c : accepted_) n += c.get();
  return n;
}

uint64_t Metrics::done() const {
  uint64_t n = delivered_.get();
  for (const Counter& c : dropped_) n += c.get();
  return n;
}

void Metrics::Sample(SystemClock::time_point now) {
  uint64_t n = accepted();
  if (n == marks_.back().accepted) return;
  marks_.push_back(Mark{now, n});
  if (marks_.size() > kMaxMarks) {
    std::deque<Mark> thinned;
    for (size_t i = 0; i < marks_.size(); i += 2) thinned.push_back(marks_[i]);
    if (thinned.back().accepted != marks_.back().accepted) thinned.push_back(marks_.back());
    marks_.swap(thinned);
  }
}

uint64_t Metrics::oldestAgeSeconds(uint64_t waiting, SystemClock::time_point now) {
  if (waiting == 0) return 0;
  auto age = [&](SystemClock::time_point at) {
    return static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - at).count()));
  };
  uint64_t total = accepted();
  if (waiting > total) return age(started_);  // kept from a previous run
  uint64_t first = total - waiting + 1;  // the oldest waiting record, counted from 1
  // Marks before the one that covers `first` are of no further use.
  while (marks_.size() > 1 && marks_[1].accepted < first) marks_.pop_front();
  for (const Mark& m : marks_) {
    if (m.accepted >= first) return age(m.at);
  }
  return 0;  // accepted since the last mark, within the second
}

Health Metrics::health(SystemClock::time_point now) const {
  Health h;
  int64_t since = failingSinceMs_.load(std::memory_order_relaxed);
  int64_t last = lastDeliveryMs_.load(std::memory_order_relaxed);
  int64_t failingMs = since == 0 ? 0 : std::max<int64_t>(0, EpochMs(now) - since);
  h.healthy = since == 0 || failingMs < failingThreshold_.count() * 1000;
  std::string lastText = last == 0 ? "null" : fmt::format("{}", last / 1000);
  if (h.healthy) {
    h.json = fmt::format(R"({{"status":"ok","last_delivery_timestamp_seconds":{}}})", lastText);
    return h;
  }
  std::string reason;
  {
    std::lock_guard lock(reasonMu_);
    text::AppendJsonEscaped(reason, failingReason_);
  }
  h.json = fmt::format(
      R"({{"status":"failing","failing_seconds":{},"last_delivery_timestamp_seconds":{},)"
      R"("reason":"delivery has failed for {} s: {}"}})",
      failingMs / 1000, lastText, failingMs / 1000, reason);
  return h;
}

std::string Metrics::Render(const Gauges& g, const ProcessStats& p, SystemClock::time_point now) {
  Exposition e{std::string(kPrefix)};
  uint64_t total = accepted();
  uint64_t finished = done();
  uint64_t waiting = g.recordsWaitingKnown ? g.recordsWaiting
                                           : (total > finished ? total - finished : 0);

  e.Family("records_accepted_total", "counter",
           "Records the sources handed to the queue, by source kind.");
  for (size_t i = 0; i < kSourceKinds; ++i) {
    e.Sample({{"source", kSourceNames[i]}}, accepted_[i].get());
  }
  e.Single("records_delivered_total", "counter",
           "Records the log service answered 200 for.", delivered_.get());
  e.Family("records_dropped_total", "counter",
           "Records given up: refused by the service (rejected), still waiting in memory when "
           "the agent stopped (exit).");
  for (size_t i = 0; i < kDropReasons; ++i) {
    e.Sample({{"reason", kDropNames[i]}}, dropped_[i].get());
  }
  e.Family("requests_total", "counter",
           "Batches posted to the log service, by outcome: ok (200), retry (kept and sent "
           "again: no answer, 429, 5xx, a redirect), rejected (dropped: any other status).");
  for (size_t i = 0; i < 3; ++i) e.Sample({{"result", kResultNames[i]}}, requests_[i].get());
  e.Single("queue_bytes", "gauge",
           "Bytes of the records waiting for delivery in memory, as counted against "
           "max_queue_bytes.",
           g.queueBytes);
  e.Single("queue_records", "gauge", "Records accepted and not yet delivered or dropped.",
           waiting);
  e.Single("spool_bytes", "gauge", "Bytes of the spool's files in the data directory.",
           g.spoolBytes);
  e.Single("oldest_record_age_seconds", "gauge",
           "Seconds since the oldest waiting record was accepted; 0 when none waits.",
           oldestAgeSeconds(waiting, now));
  int64_t last = lastDeliveryMs_.load(std::memory_order_relaxed);
  e.Single("last_delivery_timestamp_seconds", "gauge",
           "When the service last answered a batch with 200, in seconds since the epoch; 0 "
           "before the first.",
           static_cast<uint64_t>(last / 1000));
  e.Single("intake_refused_total", "counter",
           "Posts to the intake endpoint refused because the queue was full.",
           intakeRefused_.get());
  e.Single("files_followed", "gauge", "Log files being followed.", g.filesFollowed);
  e.Single("files_polled", "gauge",
           "Followed log files that could not be watched for changes: checked every 10 seconds.",
           g.filesPolled);
  e.Family("file_lag_bytes", "gauge",
           "Bytes of a followed file not read yet: its size minus the read position.");
  for (const FileLag& f : g.files) {
    e.Sample({{"stream", f.stream}, {"path", f.path}}, f.lagBytes);
  }
  e.Family("slow_query_polls_total", "counter", "Polls of a slow_log table, by outcome.");
  for (const auto& [host, counts] : polls_) {
    e.Sample({{"host", host}, {"result", "ok"}}, (*counts)[0].get());
    e.Sample({{"host", host}, {"result", "failed"}}, (*counts)[1].get());
  }
  e.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           p.residentBytes);
  e.Single("process_cpu_seconds_total", "counter", "User and system CPU time in seconds.",
           p.cpuSeconds);
  e.Single("process_open_fds", "gauge", "Open file descriptors.", p.openFds);
  e.Single("process_start_time_seconds", "gauge",
           "Start time of the process since the epoch in seconds.", p.startTimeSeconds);
  return e.text();
}

}  // namespace qcla::metrics
