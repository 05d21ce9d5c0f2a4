// The slow query poller: for every configured MySQL server, one thread
// that polls the server's mysql.slow_log table every two minutes and
// queues each slow query as one record in the layout of the server's
// slow-query log file (see slow_query_entry.h).
//
// Each poll works in the server's own clock and zone, asked for at the
// poll: slow_log keeps start_time as the server's local text, so the
// windows are placed by the server's local time (which also takes any
// difference between the agent's clock and the server's out of the
// picture), and each row's start_time is turned into UTC with the server's
// offset from UTC for the record. Saved bounds are kept in UTC.
//
// Windows are chained, by the time each row's query ended (start_time +
// query_time: a long query's row appears only when it ends): an instance's
// first poll reads the rows that ended from two minutes before the current
// minute up to the current minute (both bounds included); every later poll
// reads the rows after the upper bound of the last window that was read to
// the end, up to its own upper bound. A window read to its end is queued
// in chunks of rows, and its upper bound goes with the last chunk (with a
// spool, in the same write), so that a restart continues right after it
// (SlowQueryOptions::savedBounds). A poll that fails leaves that bound
// where it was (also the first window's lower bound while no window has
// been read), so the next poll catches up. A row stream that fails
// part-way moves the bound to the last row handled (rows come in order of
// completion) and remembers the rows handled at exactly that time, so the
// next poll neither repeats them nor skips their peers: no row is queued
// twice or falls between two polls.
//
// Thread-safety: a SlowQueryPoller is driven by one thread at a time; the
// stop request of forwardSlowQueries may come from any thread. The Source
// returned by forwardSlowQueriesFromRDS is stopped from the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "core/outbound_queue.h"
#include "core/source.h"
#include "sources/slow_query/slow_query_connection.h"
#include "sources/slow_query/slow_query_entry.h"

namespace qcla::slow_query {

class WindowChunks;  // one window's rows on their way to the queue

struct SlowQueryOptions {
  // The pause after the end of one poll before the next one.
  std::chrono::milliseconds period = std::chrono::seconds(120);
  // The time (UTC) that places the windows, instead of the server's own
  // clock; for tests.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Upper bounds of the last windows an earlier run read to their end, by
  // host ("YYYY-MM-DD hh:mm:ss", UTC): that host's first window continues right
  // after its bound, looking back at most kMaxLookBack, instead of starting
  // two minutes before the current minute.
  std::map<std::string, std::string> savedBounds;
  // Told of every poll that was not cut short by a stop: the host, and
  // whether the window was read to its end.
  std::function<void(const std::string& host, bool ok)> onPoll;
};

// The poller of one server.
class SlowQueryPoller {
 public:
  SlowQueryPoller(RDSInstance instance, const Config& config, RecordSink& sink,
                  SlowQueryOptions options = {});

  // One poll: connect, read the next window, queue its rows, disconnect.
  // Failures are reported as the agent's log (or, for the window query,
  // standard output) says. Returns whether the window was read to its end.
  bool PollOnce();

  // Polls, pauses for the period, and again, until `stop` is requested.
  // A stop request cancels a poll that waits for the network.
  void forwardSlowQueries(std::stop_token stop);

  const std::string& host() const { return instance_.Host; }
  // Beaten before each poll and each pause, paused while a poll waits for
  // room in the queue.
  const Heartbeat& heartbeat() const { return heartbeat_; }
  // How long one poll may take before its poller counts as stuck.
  static constexpr std::chrono::seconds kPollWithin{60};

  // How far back a saved bound may reach: a server's slow_log is a table
  // of recent queries, and an agent that was away for days should not
  // flood the service with them.
  static constexpr std::chrono::hours kMaxLookBack{24};
  // Rows queued together while a window streams in: one append (one
  // write to the spool) per chunk, never one per row.
  static constexpr size_t kChunkRows = 500;
  static constexpr size_t kChunkBytes = 4u << 20;

 private:
  // Places the first window at the server's time `t`: after the saved
  // bound, or (none, or older than kMaxLookBack) from a lower bound.
  void PlaceFirstWindow(std::chrono::system_clock::time_point t);
  // Reads the rows of `query`; returns whether the result was read to its
  // end, its rows queued and `upper` with them. On a failure part-way,
  // moves the bound to the last row queued.
  bool ForwardRows(SlowLogConnection& connection, const std::string& query,
                   const std::string& upper);
  // The window query failed: says so on standard output, unless our own
  // stop caused it.
  void ReportQueryFailure(const Error& error);
  // Reads `rows` to their end into `chunks`, skipping rows handled at the
  // bound already; returns whether all of them and `upper` were queued.
  bool ReadWindow(SlowLogRows& rows, WindowChunks& chunks, const std::string& upper);
  // The record of one row; none (logged) when its start time does not parse.
  std::optional<LogMessage> RecordOf(const SlowLogRow& row) const;

  const RDSInstance instance_;
  const RecordOrigin origin_;
  RecordSink& sink_;
  const SlowQueryOptions options_;
  SlowQueryCancel cancel_;
  // The bound an earlier run saved for this host, until the first poll
  // places its window.
  std::optional<std::string> savedBound_;
  // When the first poll began (the agent's clock), until the first window
  // is placed: it is placed as of then, by the server's clock.
  std::optional<std::chrono::system_clock::time_point> firstAttempt_;
  // Lower bound of the first window, fixed by the first poll.
  std::optional<std::string> firstLower_;
  // Completion time up to which every row was handled; empty before the
  // first window was read (to its end or part-way).
  std::optional<std::string> readUpTo_;
  // Rows that ended exactly at readUpTo_ and were handled already, by their
  // column values; not empty only after a stream that failed part-way.
  std::set<std::string> handledAtBound_;
  // The server's offset from UTC at the last poll.
  std::chrono::seconds utcOffset_{0};
  Heartbeat heartbeat_;
};

// Starts one poller thread per entry of config.RDSSlowQueryInstances, in
// list order, and returns at once. With no entries nothing starts. Stop
// ends every poller promptly, also one blocked in the network.
std::unique_ptr<Source> forwardSlowQueriesFromRDS(const Config& config, RecordSink& sink,
                                                  SlowQueryOptions options = {});

}  // namespace qcla::slow_query
