#include "sources/slow_query/slow_query_poller.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/thread_guard.h"
#include "logging/logger.h"

namespace qcla::slow_query {

SlowQueryPoller::SlowQueryPoller(RDSInstance inst, const Config& config, RecordSink& s,
                                 SlowQueryOptions opts)
    : instance(std::move(inst)),
      origin{config.AwsInstanceId, config.Hostname},
      sink(s),
      options(std::move(opts)) {}

std::chrono::system_clock::time_point SlowQueryPoller::now() const {
  return options.clock ? options.clock() : std::chrono::system_clock::now();
}

bool SlowQueryPoller::PollOnce() {
  SlowQueryCancelScope scope(&cancel);
  if (cancel.cancelled()) return false;

  std::string query;
  std::string upper;
  if (!readUpTo) {
    // Until a first window has been read, every poll starts where the very
    // first one did, so a server that is unreachable at start-up loses
    // nothing once it answers.
    if (!firstLower) firstLower = WindowBound(now() - std::chrono::seconds(120));
    upper = WindowBound(now());
    if (upper < *firstLower) upper = *firstLower;
    query = FirstWindowQuery(*firstLower, upper);
  } else {
    upper = WindowBound(now());
    // A clock that stepped back must not move the bound back too: that
    // would read rows of earlier windows again.
    if (upper < *readUpTo) upper = *readUpTo;
    query = NextWindowQuery(*readUpTo, upper, /*includeAfter=*/!handledAtBound.empty());
  }

  auto connection = SlowLogConnection::Open(instance);
  if (!connection) {
    LOG_CRITICAL("Error occured during opening db: rds instance: {}, error message: {}",
                 instance.Host, connection.error().message());
    return false;
  }
  if (Status s = connection->Probe("SELECT * FROM slow_log LIMIT 1"); !s.ok()) {
    // A failure caused by our own stop is not the server's fault.
    if (!cancel.cancelled()) {
      LOG_CRITICAL("Could not connect to rds instance: {}, error message: {}", instance.Host,
                   s.message());
    }
    return false;
  }
  LOG_TRACE("Slow Query: {}", query);
  if (!forwardRows(*connection, query)) return false;
  readUpTo = upper;
  handledAtBound.clear();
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

bool SlowQueryPoller::forwardRows(SlowLogConnection& connection, const std::string& query) {
  auto rows = connection.Stream(query);
  if (!rows) {
    if (!cancel.cancelled()) {
      // This one failure goes to standard output, in one write so that it
      // never mixes with other output.
      std::string line = fmt::format("error {}\n", rows.error().message());
      [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    }
    return false;
  }
  // The last completion time handled in this stream and the rows handled
  // at it; they become the bound when the stream fails part-way.
  std::optional<std::string> last;
  std::set<std::string> handledAtLast;
  auto failed = [&] {
    if (!last) return false;
    if (last != readUpTo) handledAtBound.clear();
    readUpTo = std::move(last);
    handledAtBound.merge(handledAtLast);
    return false;
  };
  SlowLogRow row;
  while (true) {
    if (cancel.cancelled()) return failed();
    switch (rows->next(row)) {
      case SlowLogRows::Next::kEnd:
        return true;
      case SlowLogRows::Next::kError:
        return failed();
      case SlowLogRows::Next::kSkip:
        continue;
      case SlowLogRows::Next::kRow:
        break;
    }
    std::string key = RowKey(row);
    // A resumed window starts at the bound itself: skip what was handled.
    if (row.completed_at == readUpTo && handledAtBound.contains(key)) continue;
    auto message = SlowQueryMessage(row, origin, instance.StreamUuid);
    if (!message) {
      LOG_CRITICAL("Unable to parse startTime: {}", row.start_time);
    } else {
      std::string text;
      if (logging::Enabled(logging::Level::kTrace)) text = message->Message;
      if (!sink.append(std::move(*message))) return failed();
      LOG_TRACE("Forwarding slow query log: {}", text);
    }
    if (row.completed_at != last) {
      last = row.completed_at;
      handledAtLast.clear();
    }
    handledAtLast.insert(std::move(key));
  }
}

void SlowQueryPoller::forwardSlowQueries(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] { cancel.Cancel(); });
  std::mutex m;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    // A poll that throws ends as a failed poll does: the next one comes
    // after the pause, from the bound already reached.
    bool ok = false;
    RunGuarded(fmt::format("The slow query poll of {}", instance.Host),
               "the next poll comes after the pause", [&] { ok = PollOnce(); });
    if (options.onPoll && !cancel.cancelled()) options.onPoll(instance.Host, ok);
    std::unique_lock lock(m);
    pause.wait_for(lock, stop, options.period, [] { return false; });
  }
}

namespace {

class SlowQueryPollers final : public Source {
 public:
  SlowQueryPollers(const Config& config, RecordSink& sink, const SlowQueryOptions& options) {
    for (const RDSInstance& instance : config.RDSSlowQueryInstances) {
      pollers.push_back(std::make_unique<SlowQueryPoller>(instance, config, sink, options));
    }
    for (auto& poller : pollers) {
      threads.emplace_back([p = poller.get()](std::stop_token stop) {
        p->forwardSlowQueries(stop);
      });
    }
  }

  ~SlowQueryPollers() override { Stop(); }

  void Stop() override {
    for (auto& t : threads) t.request_stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::unique_ptr<SlowQueryPoller>> pollers;
  std::vector<std::jthread> threads;
};

}  // namespace

std::unique_ptr<Source> forwardSlowQueriesFromRDS(const Config& config, RecordSink& sink,
                                                  SlowQueryOptions options) {
  return std::make_unique<SlowQueryPollers>(config, sink, options);
}

}  // namespace qcla::slow_query
