#include "sources/slow_query/slow_query_poller.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/thread_guard.h"
#include "logging/logger.h"
#include "sys/thread_name.h"
#include "text/time_format.h"

namespace qcla::slow_query {

SlowQueryPoller::SlowQueryPoller(RDSInstance instance, const Config& config, RecordSink& sink,
                                 SlowQueryOptions options)
    : instance_(std::move(instance)),
      origin_{config.AwsInstanceId, config.Hostname},
      sink_(sink),
      options_(std::move(options)) {
  auto saved = options_.savedBounds.find(instance_.Host);
  if (saved == options_.savedBounds.end()) return;
  // The bound goes into the window's statement: only a well-formed time,
  // in the one layout WindowBound writes, is taken.
  auto at = text::ParseDateTime(saved->second);
  if (at && text::FormatDateTime(*at) == saved->second) {
    savedBound_ = saved->second;
  } else {
    LOG_ERROR("The saved slow query bound of {} is not a time; its first window starts two "
              "minutes before the current minute",
              instance_.Host);
  }
}

namespace {

// A bound moved by `offset`: between the server's zone and UTC.
std::string ShiftBound(const std::string& bound, std::chrono::seconds offset) {
  auto at = text::ParseDateTime(bound);
  return at ? text::FormatDateTime(*at + offset) : bound;
}

}  // namespace

void SlowQueryPoller::PlaceFirstWindow(std::chrono::system_clock::time_point t) {
  if (savedBound_) {
    // Saved in UTC, so that a change of the server's zone between two runs
    // (daylight saving time) moves nothing.
    std::string saved = ShiftBound(*savedBound_, utcOffset_);
    std::string oldest = WindowBound(t - kMaxLookBack);
    if (saved >= oldest) {
      readUpTo_ = std::move(saved);
    } else {
      firstLower_ = std::move(oldest);
    }
    savedBound_.reset();
    return;
  }
  firstLower_ = WindowBound(t - std::chrono::seconds(120));
}

bool SlowQueryPoller::PollOnce() {
  SlowQueryCancelScope scope(&cancel_);
  if (cancel_.cancelled()) return false;

  // The agent's own clock only measures how long ago the first attempt
  // was: a first poll that fails must not move the first window later.
  const auto hostNow = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  if (!readUpTo_ && !firstLower_ && !firstAttempt_) firstAttempt_ = hostNow;

  auto connection = SlowLogConnection::Open(instance_);
  if (!connection) {
    LOG_CRITICAL("Error occured during opening db: rds instance: {}, error message: {}",
                 instance_.Host, connection.error().message());
    return false;
  }
  Status s = connection->Probe("SELECT * FROM slow_log LIMIT 1");
  // The windows are placed by the server's own clock, in its own zone: the
  // zone slow_log's times are written in, whatever the agent's clock says.
  Result<ServerClock> clock = s.ok() ? connection->Clock() : Fail(s);
  if (!clock) {
    // A failure caused by our own stop is not the server's fault.
    if (!cancel_.cancelled()) {
      LOG_CRITICAL("Could not connect to rds instance: {}, error message: {}", instance_.Host,
                   clock.error().message());
    }
    return false;
  }
  utcOffset_ = clock->utcOffset;
  const std::chrono::system_clock::time_point serverNow =
      options_.clock ? hostNow + utcOffset_ : clock->local;

  std::string query;
  std::string upper = WindowBound(serverNow);
  // Until a first window has been read, every poll starts where the very
  // first one did, so a server that is unreachable at start-up loses
  // nothing once it answers.
  if (!readUpTo_ && !firstLower_) PlaceFirstWindow(serverNow - (hostNow - *firstAttempt_));
  if (!readUpTo_) {
    if (upper < *firstLower_) upper = *firstLower_;
    query = FirstWindowQuery(*firstLower_, upper);
  } else {
    // A clock that stepped back must not move the bound back too: that
    // would read rows of earlier windows again.
    if (upper < *readUpTo_) upper = *readUpTo_;
    query = NextWindowQuery(*readUpTo_, upper, /*includeAfter=*/!handledAtBound_.empty());
  }
  LOG_TRACE("Slow Query: {}", query);
  if (!ForwardRows(*connection, query, upper)) return false;
  readUpTo_ = upper;
  handledAtBound_.clear();
  return true;
}

namespace {

// What tells two rows apart: all their columns.
std::string RowKey(const SlowLogRow& row) {
  std::string key;
  for (const auto& [name, field] : kSlowLogColumns) {
    key += row.*field;
    key += '\0';
  }
  return key;
}

}  // namespace

// One window's rows on their way to the queue: gathered into chunks, each
// row counted as handled only once its chunk is queued, so that a window
// that fails part-way knows the last completion time queued and the rows
// queued at it.
class WindowChunks {
 public:
  WindowChunks(RecordSink& sink, Heartbeat& heartbeat) : sink_(sink), heartbeat_(heartbeat) {}

  // Takes one row read: its record (none for a start time that does not
  // parse: still a row handled), its completion time and its key.
  void Add(std::optional<LogMessage> message, const std::string& completedAt, std::string key) {
    if (message) {
      chunkBytes_ += message->ByteSize();
      chunk_.push_back(std::move(*message));
    }
    chunkRows_.emplace_back(completedAt, std::move(key));
  }

  bool Full() const {
    return chunk_.size() >= SlowQueryPoller::kChunkRows ||
           chunkBytes_ >= SlowQueryPoller::kChunkBytes;
  }

  // Queues the chunk, with `bound` when given, waiting for room; returns
  // whether it went in. The chunk is emptied either way.
  bool Queue(const SourcePosition* bound) {
    // Rows without a record and no bound: nothing to write.
    Heartbeat::Paused waitingForRoom(heartbeat_, SlowQueryPoller::kPollWithin);
    bool queued = (chunk_.empty() && bound == nullptr) ||
                  sink_.AppendBatch(chunk_, bound, /*wait=*/true) ==
                      RecordSink::Admission::kAccepted;
    if (queued) MarkHandled();
    chunk_.clear();
    chunkBytes_ = 0;
    chunkRows_.clear();
    return queued;
  }

  // After a failure part-way: moves the bound to the last completion time
  // queued, and adds the rows queued at it to those handled there. Rows
  // come in order of completion, so none before it is left unread.
  void MoveBound(std::optional<std::string>& readUpTo, std::set<std::string>& handledAtBound) {
    if (!last_) return;
    if (last_ != readUpTo) handledAtBound.clear();
    readUpTo = std::move(last_);
    handledAtBound.merge(handledAtLast_);
  }

 private:
  void MarkHandled() {
    for (auto& [at, key] : chunkRows_) {
      if (at != last_) {
        last_ = at;
        handledAtLast_.clear();
      }
      handledAtLast_.insert(std::move(key));
    }
  }

  RecordSink& sink_;
  Heartbeat& heartbeat_;
  // Rows read and not yet queued, and each one's completion time and key
  // (also of rows without a record).
  std::vector<LogMessage> chunk_;
  size_t chunkBytes_ = 0;
  std::vector<std::pair<std::string, std::string>> chunkRows_;
  // The last completion time queued in this window and the rows queued at it.
  std::optional<std::string> last_;
  std::set<std::string> handledAtLast_;
};

bool SlowQueryPoller::ForwardRows(SlowLogConnection& connection, const std::string& query,
                                  const std::string& upper) {
  auto rows = connection.Stream(query);
  if (!rows) {
    ReportQueryFailure(rows.error());
    return false;
  }
  WindowChunks chunks(sink_, heartbeat_);
  if (ReadWindow(*rows, chunks, upper)) return true;
  chunks.MoveBound(readUpTo_, handledAtBound_);
  return false;
}

void SlowQueryPoller::ReportQueryFailure(const Error& error) {
  // A failure caused by our own stop is not the server's fault.
  if (cancel_.cancelled()) return;
  // This one failure goes to standard output, in one write so that it
  // never mixes with other output.
  std::string line = fmt::format("error {}\n", error.message());
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
}

bool SlowQueryPoller::ReadWindow(SlowLogRows& rows, WindowChunks& chunks,
                                 const std::string& upper) {
  SlowLogRow row;
  while (!cancel_.cancelled()) {
    switch (rows.Read(row)) {
      case SlowLogRows::Next::kEnd: {
        const SourcePosition bound = SlowQueryBound{instance_.Host, ShiftBound(upper, -utcOffset_)};
        return chunks.Queue(&bound);
      }
      case SlowLogRows::Next::kError:
        chunks.Queue(nullptr);
        return false;
      case SlowLogRows::Next::kSkip:
        continue;
      case SlowLogRows::Next::kRow:
        break;
    }
    std::string key = RowKey(row);
    // A resumed window starts at the bound itself: skip what was handled.
    if (row.completed_at == readUpTo_ && handledAtBound_.contains(key)) continue;
    chunks.Add(RecordOf(row), row.completed_at, std::move(key));
    if (chunks.Full() && !chunks.Queue(nullptr)) return false;
  }
  // Stopping: what was read is still queued.
  chunks.Queue(nullptr);
  return false;
}

std::optional<LogMessage> SlowQueryPoller::RecordOf(const SlowLogRow& row) const {
  auto message = SlowQueryMessage(row, origin_, instance_.StreamUuid, utcOffset_);
  if (!message) {
    LOG_CRITICAL("Unable to parse startTime: {}", row.start_time);
    return std::nullopt;
  }
  LOG_TRACE("Forwarding slow query log: {}", message->Message);
  return std::move(*message);
}

void SlowQueryPoller::forwardSlowQueries(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] { cancel_.Cancel(); });
  std::mutex m;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    // A poll that throws ends as a failed poll does: the next one comes
    // after the pause, from the bound already reached.
    bool ok = false;
    heartbeat_.Beat(kPollWithin);
    RunGuarded(fmt::format("The slow query poll of {}", instance_.Host),
               "the next poll comes after the pause", [&] { ok = PollOnce(); });
    if (options_.onPoll && !cancel_.cancelled()) options_.onPoll(instance_.Host, ok);
    std::unique_lock lock(m);
    heartbeat_.Beat(options_.period);
    pause.wait_for(lock, stop, options_.period, [] { return false; });
  }
}

namespace {

class SlowQueryPollers final : public Source {
 public:
  SlowQueryPollers(const Config& config, RecordSink& sink, const SlowQueryOptions& options) {
    for (const RDSInstance& instance : config.RDSSlowQueryInstances) {
      pollers_.push_back(std::make_unique<SlowQueryPoller>(instance, config, sink, options));
    }
    for (size_t i = 0; i < pollers_.size(); ++i) {
      threads_.emplace_back([p = pollers_[i].get(), i](std::stop_token stop) {
        sys::NameThisThread(fmt::format("qcla-slowq-{}", i + 1).c_str());
        p->forwardSlowQueries(stop);
      });
    }
  }

  void Heartbeats(std::vector<LoopHeartbeat>& out) const override {
    for (const auto& p : pollers_) {
      out.push_back(LoopHeartbeat{"the slow query poller of " + p->host(), &p->heartbeat()});
    }
  }

  ~SlowQueryPollers() override { Stop(); }

  void Stop() override {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::unique_ptr<SlowQueryPoller>> pollers_;
  std::vector<std::jthread> threads_;
};

}  // namespace

std::unique_ptr<Source> forwardSlowQueriesFromRDS(const Config& config, RecordSink& sink,
                                                  SlowQueryOptions options) {
  return std::make_unique<SlowQueryPollers>(config, sink, options);
}

}  // namespace qcla::slow_query
