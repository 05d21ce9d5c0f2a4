// The slow query poller's side of the MySQL client library (libmariadb):
// one handle per poll, connected on the first statement, streaming the rows
// of a result one at a time, and a way for another thread to abandon a
// blocked poll.
//
// The client library blocks with no time-outs on connect, read or write.
// Every time it would wait for the socket it calls our wait function, which
// also watches a SlowQueryCancel; once cancelled, every wait fails at once,
// so a poll stuck in a TCP connect, a handshake or a silent server ends
// promptly. The same hook switches TCP keep-alive on for the socket.
//
// Thread-safety: a SlowLogConnection and its SlowLogRows belong to one
// thread. SlowQueryCancel::Cancel may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "sources/slow_query/slow_query_entry.h"
#include "sys/fd.h"

struct st_mysql;
struct st_mysql_res;

namespace qcla::slow_query {

// A cancel flag that a thread blocked in the client library notices: an
// eventfd that becomes readable for the waits, and a plain flag for cheap
// checks between rows.
class SlowQueryCancel {
 public:
  SlowQueryCancel();
  SlowQueryCancel(const SlowQueryCancel&) = delete;
  SlowQueryCancel& operator=(const SlowQueryCancel&) = delete;

  void Cancel();
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }
  int fd() const { return fd_.get(); }

 private:
  sys::Fd fd_;
  std::atomic<bool> flag_{false};
};

// While it lives, the client library's waits on this thread give up as
// soon as `cancel` is cancelled. Nests; restores the previous one.
class SlowQueryCancelScope {
 public:
  explicit SlowQueryCancelScope(const SlowQueryCancel* cancel);
  ~SlowQueryCancelScope();
  SlowQueryCancelScope(const SlowQueryCancelScope&) = delete;
  SlowQueryCancelScope& operator=(const SlowQueryCancelScope&) = delete;

 private:
  const SlowQueryCancel* previous_;
};

// The text of a client library error: the server's own errors read
// "Error <number>: <message>", the library's own errors are its message.
std::string ClientErrorText(unsigned number, std::string_view message);

// The rows of one statement, read from the network one at a time.
class SlowLogRows {
 public:
  enum class Next {
    kRow,    // `row` holds the next row
    kSkip,   // a row came that lacks one of the twelve columns or has a NULL
             // (also when the row carries a completed_at column, a NULL there)
    kEnd,    // every row was read
    kError,  // reading stopped on an error
  };

  SlowLogRows(SlowLogRows&&) noexcept;
  ~SlowLogRows();  // closes the result

  // Reads the next row into `row`.
  Next Read(SlowLogRow& row);

 private:
  friend class SlowLogConnection;
  struct Columns;
  SlowLogRows(st_mysql* mysql, st_mysql_res* result);

  st_mysql* mysql_;
  std::unique_ptr<st_mysql_res, void (*)(st_mysql_res*)> result_;
  std::unique_ptr<Columns> columns_;
};

// The server's current local time (whole seconds) and its zone's offset
// from UTC (local minus UTC).
struct ServerClock {
  text::SysSeconds local;
  std::chrono::seconds utcOffset{0};
};

class SlowLogConnection {
 public:
  static constexpr unsigned kPort = 3306;

  // Creates a handle for `instance`: TCP to Host on port 3306, Host, User
  // and Password as connection parameters, default database "mysql",
  // character set utf8mb4 (so 4-byte characters in sql_text survive), no
  // TLS, no time-outs, only the native and SHA-2 password methods. Makes no
  // network contact.
  [[nodiscard]] static Result<SlowLogConnection> Open(const RDSInstance& instance);

  SlowLogConnection(SlowLogConnection&&) noexcept;
  ~SlowLogConnection();  // ends the connection

  // Connects and logs in, unless connected; then runs `sql` and closes its
  // result without reading it. The session keeps the server's own time
  // zone: slow_log is a CSV table, which keeps each start_time as the text
  // of the writing session's zone and shows it unconverted to every
  // reader, so only the server's zone makes sense of it.
  Status Probe(std::string_view sql);
  // The server's clock in its own zone and that zone's offset from UTC
  // now. REQUIRES: a successful Probe.
  [[nodiscard]] Result<ServerClock> Clock();
  // Runs `sql` on the open connection and streams its rows.
  // REQUIRES: a successful Probe.
  [[nodiscard]] Result<SlowLogRows> Stream(std::string_view sql);

 private:
  SlowLogConnection(st_mysql* mysql, RDSInstance instance);
  Error LastError() const;

  std::unique_ptr<st_mysql, void (*)(st_mysql*)> mysql_;
  RDSInstance instance_;
  bool connected_ = false;
};

}  // namespace qcla::slow_query
