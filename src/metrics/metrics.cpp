/*
 * Keeps the agent's counters and turns them into the text for a scrape and a health answer.
 * Counting calls from any thread add to per-kind Counters and atomics. RequestOk and RequestFailed
 * also move the failing-stretch state (failingSinceMs_, lastFailureMs_, lastFailureRejected_) that
 * health reads back. Sample appends (time, accepted count) marks, and OldestAgeSeconds searches
 * and trims them; both run on one thread at a time, as Render does, since Render calls
 * OldestAgeSeconds. Render writes the families in a fixed order, mixing the counters with the
 * Gauges and ProcessStats it is handed.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/file_events.h"
#include "metrics/exposition.h"
#include "text/json_string.h"

namespace qcla::metrics {

namespace {

// Marks kept for the oldest record's age; past it every other one goes, so
// a long stretch without scrapes costs resolution, not memory.
constexpr size_t kMaxMarks = 4096;

// Whole milliseconds since the epoch, truncated by duration_cast; every time atomic in this class
// stores this form.
int64_t EpochMs(Metrics::SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Label values indexed by the enum's numeric value. Render pairs label i with counter i, so the
// order here must follow SourceKind's.
constexpr std::string_view kSourceNames[kSourceKinds] = {"file", "report", "slow_query",
                                                          "intake"};
constexpr std::string_view kDropNames[kDropReasons] = {"rejected", "exit"};
// Indexed by RequestOutcome: kOk, kRetry, kRejected.
constexpr std::string_view kResultNames[3] = {"ok", "retry", "rejected"};
// Indexed by FileEvent's numeric value, since Render casts each index back to a FileEvent.
constexpr std::string_view kFileEventNames[kFileEvents] = {"rotated", "truncated", "open_failed",
                                                           "cut", "gap_skipped"};
// Same order as IntakeResult, which indexes intake_.
constexpr std::string_view kIntakeNames[kIntakeResults] = {"ok", "queue_full", "busy",
                                                           "too_long", "bad_request"};

}  // namespace

Metrics::Metrics(std::chrono::seconds failingThreshold, std::string version)
    : failingThreshold_(failingThreshold),
      version_(std::move(version)),
      // Ingest request times: from a loopback answer to past the 15 s limit.
      requestSeconds_({0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10,
                       30}),
      started_(SystemClock::now()) {
  // Seeds one mark (start, 0), so marks_ is never empty: Sample reads marks_.back(), and
  // OldestAgeSeconds always leaves one mark in place.
  marks_.push_back(Mark{started_, 0});
}

// Counts a 200 as one ok request and each record under its source kind, then ends any failing
// stretch.
void Metrics::RequestOk(std::span<const LogMessage> batch, SystemClock::time_point now) {
  requests_[kOk].add(1);
  // Counted locally first: one shared add per kind, not one per record.
  std::array<uint64_t, kSourceKinds + 1> byKind{};
  for (const LogMessage& m : batch) {
    // A Source value past the known kinds lands in the extra last slot, which Render shows as
    // source="unknown". For example, with four kinds a value of 7 counts in slot 4.
    ++byKind[std::min(static_cast<size_t>(m.Source), kSourceKinds)];
  }
  for (size_t i = 0; i < byKind.size(); ++i) {
    if (byKind[i] != 0) delivered_[i].add(byKind[i]);
  }
  lastDeliveryMs_.store(EpochMs(now), std::memory_order_relaxed);
  // Zero means not failing, so the next RequestFailed opens a new stretch through its
  // compare-exchange.
  failingSinceMs_.store(0, std::memory_order_relaxed);
}

// Counts a non-200 as retry or rejected, keeps the reason for health's text, and opens a failing
// stretch unless one is already open.
void Metrics::RequestFailed(bool kept, uint64_t records, std::string reason,
                            SystemClock::time_point now) {
  requests_[kept ? kRetry : kRejected].add(1);
  // Only a batch that is given up loses records; a kept batch is counted when it is later
  // delivered.
  if (!kept) Dropped(DropReason::kRejected, records);
  {
    std::lock_guard lock(reasonMu_);
    // Each failure replaces the previous reason, even inside an open stretch, so health shows the
    // latest one.
    failingReason_ = std::move(reason);
  }
  int64_t at = EpochMs(now);
  // A stretch that only a refusal long past kept open is over: this
  // failure starts a new one.
  int64_t since = failingSinceMs_.load(std::memory_order_relaxed);
  // Example: a 4xx at t=0 opens a stretch. A timeout at t=40 s finds that the last failure was a
  // refusal and 40 s >= 30 s, so the stretch restarts at 40 s instead of looking 40 s old.
  if (since != 0 && lastFailureRejected_.load(std::memory_order_relaxed) &&
      at - lastFailureMs_.load(std::memory_order_relaxed) >=
          std::chrono::milliseconds(kRejectionCounts).count()) {
    failingSinceMs_.store(0, std::memory_order_relaxed);
  }
  // Stored only after the check above, because that check reads the previous failure's time and
  // kind.
  lastFailureMs_.store(at, std::memory_order_relaxed);
  lastFailureRejected_.store(!kept, std::memory_order_relaxed);
  int64_t none = 0;
  // Sets the start only while no stretch is open (value 0), so later failures keep the first
  // failure's time.
  failingSinceMs_.compare_exchange_strong(none, at, std::memory_order_relaxed);
}

// Pairs with RequestBegun, which raised inFlight_.
void Metrics::RequestEnded(int code, double seconds) {
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  requestSeconds_.Observe(seconds);
  // Codes outside 1..599 fold into slot 0, which Render shows as code="none". For example, 0 or -1
  // count as no answer.
  size_t i = code > 0 && static_cast<size_t>(code) < kCodes ? static_cast<size_t>(code) : 0;
  responses_[i].fetch_add(1, std::memory_order_relaxed);
}

// Creates the host's slot once; declaring the same host again keeps its counts. Pollers later only
// look up slots, so every host must be declared first.
void Metrics::DeclareSlowQueryHost(const std::string& host) {
  auto& slot = polls_[host];
  if (!slot) slot = std::make_unique<Polls>();
}

void Metrics::SlowQueryPoll(const std::string& host, bool ok, SystemClock::time_point now) {
  auto it = polls_.find(host);
  // An undeclared host is ignored, not inserted, so polls_ never changes while the pollers run.
  if (it == polls_.end()) return;
  it->second->outcome[ok ? 0 : 1].add(1);
  if (ok) it->second->lastSuccessMs.store(EpochMs(now), std::memory_order_relaxed);
}

uint64_t Metrics::accepted() const {
  uint64_t n = 0;
  for (const Counter& c : accepted_) n += c.get();
  return n;
}

// Every record that left the queue either way; CountedWaiting sets it against accepted.
uint64_t Metrics::done() const {
  uint64_t n = 0;
  for (const Counter& c : delivered_) n += c.get();
  for (const Counter& c : dropped_) n += c.get();
  return n;
}

void Metrics::Sample(SystemClock::time_point now) {
  uint64_t n = accepted();
  // Marks are added only where the count moved, so an idle agent adds none.
  if (n == marks_.back().accepted) return;
  marks_.push_back(Mark{now, n});
  // Thinning keeps the marks at even indexes. For example, 4097 marks keep indexes 0, 2, …, 4096,
  // which is 2049 marks. Ages then come from fewer, wider steps.
  if (marks_.size() > kMaxMarks) {
    std::deque<Mark> thinned;
    for (size_t i = 0; i < marks_.size(); i += 2) thinned.push_back(marks_[i]);
    // When the newest mark sat at an odd index it is added back, so marks_.back() still holds the
    // latest count for the next comparison.
    if (thinned.back().accepted != marks_.back().accepted) thinned.push_back(marks_.back());
    marks_.swap(thinned);
  }
}

uint64_t Metrics::CountedWaiting() const {
  uint64_t total = accepted();
  uint64_t finished = done();
  // Clamped at 0 because done can run ahead of accepted, and the unsigned subtraction would
  // otherwise wrap.
  return total > finished ? total - finished : 0;
}

// Records leave in the order they were accepted, so the oldest waiting one has the ordinal total -
// waiting + 1. Its age is the age of the first mark whose count reaches that ordinal.
uint64_t Metrics::OldestAgeSeconds(uint64_t waiting, SystemClock::time_point now) {
  if (waiting == 0) return 0;
  auto age = [&](SystemClock::time_point at) {
    return static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - at).count()));
  };
  uint64_t total = accepted();
  // More records wait than were ever accepted in this run, so the oldest predates this start and
  // gets the process's age.
  if (waiting > total) return age(started_);  // kept from a previous run
  // Example: 100 accepted and 3 waiting means records 1..97 are done, so the oldest waiting record
  // is number 98.
  uint64_t first = total - waiting + 1;  // the oldest waiting record, counted from 1
  // Marks before the one that covers `first` are of no further use.
  while (marks_.size() > 1 && marks_[1].accepted < first) marks_.pop_front();
  // Example: marks (t0,0), (t1,90), (t2,100) with first 98. The trim drops (t0,0), the loop skips
  // (t1,90), and the result is the age of t2, the time the count first reached 98.
  for (const Mark& m : marks_) {
    if (m.accepted >= first) return age(m.at);
  }
  return 0;  // accepted since the last mark, within the second
}

// Checks three causes in order and reports only the first that holds: stuck loops, then a failing
// stretch past the threshold, then an old waiting record while no stretch is open.
Health Metrics::health(const HealthInput& input, SystemClock::time_point now) const {
  Health h;
  const int64_t nowMs = EpochMs(now);
  int64_t since = failingSinceMs_.load(std::memory_order_relaxed);
  // Applies RequestFailed's expiry rule without writing it back: an idle agent sends no next
  // request that could close a stretch kept open only by an old refusal.
  if (since != 0 && lastFailureRejected_.load(std::memory_order_relaxed) &&
      nowMs - lastFailureMs_.load(std::memory_order_relaxed) >=
          std::chrono::milliseconds(kRejectionCounts).count()) {
    since = 0;
  }
  int64_t last = lastDeliveryMs_.load(std::memory_order_relaxed);
  // Clamped at 0 in case the clock reads earlier than the stretch's start.
  int64_t failingMs = since == 0 ? 0 : std::max<int64_t>(0, nowMs - since);
  const int64_t thresholdMs = std::chrono::milliseconds(failingThreshold_).count();
  // JSON null before the first delivery; otherwise whole seconds, truncated.
  std::string lastText = last == 0 ? "null" : fmt::format("{}", last / 1000);

  if (!input.stuckLoops.empty()) {
    std::string names;
    for (const std::string& loop : input.stuckLoops) {
      if (!names.empty()) names += ", ";
      names += loop;
    }
    // For example, loops "a" and "b" with 60 give "no progress for over 60 s: a, b".
    h.reason = fmt::format("no progress for over {} s: {}", input.stuckAfterSeconds, names);
  } else if (since != 0 && failingMs >= thresholdMs) {
    std::lock_guard lock(reasonMu_);
    h.reason = fmt::format("delivery has failed for {} s: {}", failingMs / 1000, failingReason_);
  } else if (since == 0 &&
             input.oldestRecordAgeSeconds >= static_cast<uint64_t>(failingThreshold_.count())) {
    // Requests succeed (or none fails), yet records wait: delivery is stuck.
    h.reason = fmt::format("delivery is stuck: the oldest waiting record has waited {} s",
                           input.oldestRecordAgeSeconds);
  }
  h.healthy = h.reason.empty();
  if (h.healthy) {
    // The doubled braces are fmt escapes for literal JSON braces.
    h.json = fmt::format(R"({{"status":"ok","last_delivery_timestamp_seconds":{}}})", lastText);
    return h;
  }
  std::string reason;
  // The reason carries arbitrary failure text, so it is escaped before it goes inside a JSON
  // string.
  text::AppendJsonEscaped(reason, h.reason);
  h.json = fmt::format(
      R"({{"status":"failing","failing_seconds":{},"last_delivery_timestamp_seconds":{},)"
      R"("reason":"{}"}})",
      failingMs / 1000, lastText, reason);
  return h;
}

std::string Metrics::Render(const Gauges& g, const ProcessStats& p, SystemClock::time_point now) {
  Exposition e{std::string(kPrefix)};
  // Without an exact figure from a spool, the count comes from the counters. The same value feeds
  // both queue_records and the oldest-age gauge, so the two agree.
  uint64_t waiting = g.recordsWaitingKnown ? g.recordsWaiting : CountedWaiting();

  e.Family("records_accepted_total", "counter",
           "Records the sources handed to the queue, by source kind.");
  for (size_t i = 0; i < kSourceKinds; ++i) {
    e.Sample({{"source", kSourceNames[i]}}, accepted_[i].get());
  }
  e.Family("records_accepted_bytes_total", "counter",
           "Bytes of the messages of the records the sources handed to the queue, by source "
           "kind.");
  for (size_t i = 0; i < kSourceKinds; ++i) {
    e.Sample({{"source", kSourceNames[i]}}, acceptedBytes_[i].get());
  }
  e.Family("records_delivered_total", "counter",
           "Records the log service answered 200 for, by source kind (unknown: records an "
           "older build kept in the spool, which did not note their kind).");
  for (size_t i = 0; i < kSourceKinds; ++i) {
    e.Sample({{"source", kSourceNames[i]}}, delivered_[i].get());
  }
  // Only after an upgrade, for what the older build left on disk.
  if (uint64_t unknown = delivered_[kSourceKinds].get(); unknown != 0) {
    e.Sample({{"source", "unknown"}}, unknown);
  }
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
  e.Single("request_bytes_total", "counter", "Bytes of the request bodies posted to the log service.",
           requestBytes_.get());
  e.Single("requests_in_flight", "gauge", "Ingest requests on their way to the log service now.",
           static_cast<uint64_t>(std::max<int64_t>(0, inFlight_.load(std::memory_order_relaxed))));
  requestSeconds_.Render(e, "request_duration_seconds",
                         "Time from sending an ingest request to its answer (or its failure).");
  e.Family("responses_total", "counter",
           "Ingest requests by the status the log service answered; none: no answer.");
  for (size_t i = 0; i < kCodes; ++i) {
    uint64_t n = responses_[i].load(std::memory_order_relaxed);
    // Only codes that were seen are listed, except 200, whose series is always present, even at
    // zero.
    if (n == 0 && i != 200) continue;
    std::string code = i == 0 ? "none" : std::to_string(i);
    e.Sample({{"code", code}}, n);
  }
  e.Single("queue_bytes", "gauge",
           "Bytes of the records waiting for delivery in memory, as counted against "
           "max_queue_bytes.",
           g.queueBytes);
  e.Single("max_queue_bytes", "gauge", "The bound on queue_bytes (the max_queue_bytes setting).",
           g.maxQueueBytes);
  e.Single("queue_records", "gauge", "Records accepted and not yet delivered or dropped.",
           waiting);
  e.Single("spool_bytes", "gauge", "Bytes of the spool's files in the data directory.",
           g.spoolBytes);
  e.Single("spool_damaged_records_total", "counter",
           "Damaged stretches of the spool's files that reading skipped (records lost to damage).",
           g.spoolDamaged);
  e.Single("max_spool_bytes", "gauge",
           "The bound on spool_bytes (the max_spool_bytes setting); 0 without a spool.",
           g.maxSpoolBytes);
  // Calling OldestAgeSeconds here also trims marks_, which is why Render is not const.
  e.Single("oldest_record_age_seconds", "gauge",
           "Seconds since the oldest waiting record was accepted; 0 when none waits.",
           OldestAgeSeconds(waiting, now));
  int64_t last = lastDeliveryMs_.load(std::memory_order_relaxed);
  // Truncated to whole seconds; it reads 0 before the first delivery because lastDeliveryMs_
  // starts at 0.
  e.Single("last_delivery_timestamp_seconds", "gauge",
           "When the service last answered a batch with 200, in seconds since the epoch; 0 "
           "before the first.",
           static_cast<uint64_t>(last / 1000));
  // Repeats the queue_full count, the same value that intake_requests_total shows with
  // result="queue_full".
  e.Single("intake_refused_total", "counter",
           "Posts to the intake endpoint refused because the queue was full.",
           intake_[static_cast<size_t>(IntakeResult::kQueueFull)].get());
  e.Family("intake_requests_total", "counter",
           "Posts to the intake endpoint by answer: ok (queued), queue_full, busy (the "
           "endpoint's buffers were full), too_long (the message passed the record bound), "
           "bad_request (any other refusal).");
  for (size_t i = 0; i < kIntakeResults; ++i) {
    e.Sample({{"result", kIntakeNames[i]}}, intake_[i].get());
  }
  e.Single("files_followed", "gauge", "Log files being followed.", g.filesFollowed);
  e.Single("files_polled", "gauge",
           "Followed log files that could not be watched for changes: checked every 10 seconds.",
           g.filesPolled);
  e.Family("file_lag_bytes", "gauge",
           "Bytes of a followed file not read yet: its size minus the read position.");
  for (const FileLag& f : g.files) {
    e.Sample({{"stream", f.stream}, {"path", f.path}}, f.lagBytes);
  }
  e.Family("file_events_total", "counter",
           "What happened to followed files: rotated (the path named a new file), truncated, "
           "open_failed, cut (a line or record cut at the record bound), gap_skipped.");
  for (size_t i = 0; i < kFileEvents; ++i) {
    e.Sample({{"event", kFileEventNames[i]}}, FileEvents(static_cast<FileEvent>(i)));
  }
  e.Family("slow_query_polls_total", "counter", "Polls of a slow_log table, by outcome.");
  // One ok series and one failed series per declared host, in the map's host order.
  for (const auto& [host, polls] : polls_) {
    e.Sample({{"host", host}, {"result", "ok"}}, polls->outcome[0].get());
    e.Sample({{"host", host}, {"result", "failed"}}, polls->outcome[1].get());
  }
  e.Family("slow_query_last_success_timestamp_seconds", "gauge",
           "When a poll of the server's slow_log last succeeded, in seconds since the epoch; 0 "
           "before the first.");
  for (const auto& [host, polls] : polls_) {
    e.Sample({{"host", host}},
             static_cast<uint64_t>(polls->lastSuccessMs.load(std::memory_order_relaxed) / 1000));
  }
  e.Family("build_info", "gauge", "The agent's version; always 1.");
  e.Sample({{"version", version_}}, uint64_t{1});

  // The standard process figures carry no prefix, so that dashboards and
  // alerts made for any process find them.
  e.SetPrefix("");
  e.Single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           p.cpuSeconds);
  e.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           p.residentBytes);
  e.Single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           p.virtualBytes);
  e.Single("process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  e.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  e.Single("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.", p.startTimeSeconds);
  return e.text();
}

}  // namespace qcla::metrics
