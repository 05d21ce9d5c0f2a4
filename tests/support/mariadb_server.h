// A private MariaDB server for tests: a fresh data directory, mariadbd from
// the system's package listening on 127.0.0.1:3306 (the only port the slow
// query poller uses) and on a Unix socket inside the data directory, one
// reader account with a native password, and helpers that shape and fill
// mysql.slow_log.
//
// The server refuses to start when 3306 is taken, and it never outlives the
// test process: the destructor stops it, and the kernel kills it when the
// test process dies on a crash (parent-death signal).
//
// The slow_log that the server logs to itself cannot take plain INSERTs, so
// the helpers replace it by a view named slow_log over a plain table of the
// wanted layout; the reader sees the same columns and types.
//
// Thread-safety: none; use it from the test's main thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/fixtures.h"

namespace qcla::testing {

// One row of slow_log; a column left empty (std::nullopt) is NULL. The
// defaults are the example row of the poller's documentation.
struct SlowLogValues {
  std::optional<std::string> start_time = "2019-03-04 05:06:07.123456";
  std::optional<std::string> user_host = "app[app]";
  std::optional<std::string> query_time = "00:00:02.500000";
  std::optional<std::string> lock_time = "00:00:00.000100";
  std::optional<std::string> rows_sent = "1";
  std::optional<std::string> rows_examined = "100000";
  std::optional<std::string> db = "shop";
  std::optional<std::string> last_insert_id = "0";
  std::optional<std::string> insert_id = "0";
  std::optional<std::string> server_id = "1";
  std::optional<std::string> sql_text = "SELECT COUNT(*) FROM orders";
  std::optional<std::string> thread_id = "1234";
};

class MariaDbServer {
 public:
  static constexpr int kPort = 3306;
  static constexpr const char* kUser = "slowlog_reader";
  // A throw-away credential of this private server; tests check that it
  // never shows in the agent's output.
  static constexpr const char* kPassword = "Rd-7hq2Kx9";

  // Column definitions of slow_log: the server's own 13 columns (with
  // rows_affected) and the 12-column layout of the other server family
  // (sql_text binary, counters signed).
  static const char* const kThirteenColumns;
  static const char* const kTwelveColumns;

  MariaDbServer() = default;
  ~MariaDbServer();  // Stop
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // Initializes the data directory (first time), starts the server, waits
  // until it answers and creates the reader account and a 13-column
  // slow_log. Returns an error text, empty on success.
  std::string Start();
  // Stops the server (SIGTERM, then SIGKILL after a grace period).
  void Stop();
  bool running() const { return pid > 0; }

  // The server's time zone (--default-time-zone) at the next Start.
  std::string timeZone = "+00:00";

  // Runs `sql` as the server's administrator over the Unix socket, with
  // "mysql" as default database. Returns the error text, empty on success.
  std::string Exec(const std::string& sql);

  // Replaces slow_log by an empty one with these column definitions.
  std::string UseSlowLog(const std::string& columns);
  // Replaces slow_log by the server's own CSV table, written by the
  // server itself once slow_query_log is on (log_output is set to TABLE).
  // `fill` runs first, on the table while it is named slow_log_new (the
  // server refuses writes to its log table).
  std::string UseServerSlowLog(const std::string& fill = "");
  // Removes slow_log altogether.
  std::string DropSlowLog();
  // Inserts one row into the current slow_log.
  std::string InsertSlowLog(const SlowLogValues& row);

 private:
  std::string initialize();
  std::string waitReady();

  std::optional<TempDir> dir;
  bool installed = false;    // the data directory holds the system tables
  bool initialized = false;  // the reader account exists
  pid_t pid = -1;
};

// SQL text literal: 'text' with quotes and backslashes escaped.
std::string SqlQuote(const std::string& text);

}  // namespace qcla::testing
