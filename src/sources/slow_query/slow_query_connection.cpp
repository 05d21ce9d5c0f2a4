#include "sources/slow_query/slow_query_connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mysql.h>
#include <strings.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/check.h"

namespace qcla::slow_query {

namespace {

thread_local const SlowQueryCancel* currentCancel = nullptr;

// The client library's hook for every wait on its socket (connect, read,
// write). Keep-alive is set here because this is the first moment the
// socket exists; setting it again on later waits costs one system call.
int WaitForSocket(my_socket socket, my_bool isRead, int timeout) {
  int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const SlowQueryCancel* cancel = currentCancel;
  pollfd fds[2] = {{socket, static_cast<short>(isRead ? POLLIN : POLLOUT), 0},
                   {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
  while (true) {
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && fds[1].revents != 0) {
      errno = ECANCELED;
      return -1;
    }
    return ready;
  }
}

// The library's global state must be set up once before threads use it.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void CloseHandle(MYSQL* mysql) { mysql_close(mysql); }
void FreeResult(MYSQL_RES* result) { mysql_free_result(result); }

}  // namespace

SlowQueryCancel::SlowQueryCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void SlowQueryCancel::Cancel() {
  flag_.store(true, std::memory_order_release);
  uint64_t one = 1;
  // The counter stays above zero from now on, so every later poll on it
  // returns at once; a full counter (EAGAIN) is just as readable.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

SlowQueryCancelScope::SlowQueryCancelScope(const SlowQueryCancel* cancel)
    : previous_(currentCancel) {
  currentCancel = cancel;
}

SlowQueryCancelScope::~SlowQueryCancelScope() { currentCancel = previous_; }

std::string ClientErrorText(unsigned number, std::string_view message) {
  // The library numbers its own errors 2000-2999 (classic) and 5000-5999
  // (its own additions); everything else came from the server.
  bool client = (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000);
  if (client) return std::string(message);
  return fmt::format("Error {}: {}", number, message);
}

// Where each of the twelve columns sits in the result, found by name.
struct SlowLogRows::Columns {
  std::array<int, kSlowLogColumns.size()> index;
  int completedAt = -1;  // the computed completion time, when selected
  bool complete = true;
};

SlowLogRows::SlowLogRows(MYSQL* m, MYSQL_RES* r)
    : mysql_(m), result_(r, &FreeResult), columns_(std::make_unique<Columns>()) {
  unsigned count = mysql_num_fields(r);
  MYSQL_FIELD* fields = mysql_fetch_fields(r);
  for (size_t c = 0; c < kSlowLogColumns.size(); ++c) {
    columns_->index[c] = -1;
    for (unsigned f = 0; f < count; ++f) {
      if (kSlowLogColumns[c].first.size() == fields[f].name_length &&
          ::strncasecmp(fields[f].name, kSlowLogColumns[c].first.data(),
                        fields[f].name_length) == 0) {
        columns_->index[c] = static_cast<int>(f);
        break;
      }
    }
    if (columns_->index[c] < 0) columns_->complete = false;
  }
  for (unsigned f = 0; f < count; ++f) {
    if (kCompletedAtColumn.size() == fields[f].name_length &&
        ::strncasecmp(fields[f].name, kCompletedAtColumn.data(), fields[f].name_length) == 0) {
      columns_->completedAt = static_cast<int>(f);
    }
  }
}

SlowLogRows::SlowLogRows(SlowLogRows&&) noexcept = default;
SlowLogRows::~SlowLogRows() = default;

SlowLogRows::Next SlowLogRows::Read(SlowLogRow& row) {
  MYSQL_ROW values = mysql_fetch_row(result_.get());
  if (values == nullptr) return mysql_errno(mysql_) != 0 ? Next::kError : Next::kEnd;
  if (!columns_->complete) return Next::kSkip;
  unsigned long* lengths = mysql_fetch_lengths(result_.get());
  for (size_t c = 0; c < kSlowLogColumns.size(); ++c) {
    int i = columns_->index[c];
    if (values[i] == nullptr) return Next::kSkip;
    (row.*kSlowLogColumns[c].second).assign(values[i], lengths[i]);
  }
  row.completed_at.clear();
  if (int i = columns_->completedAt; i >= 0) {
    if (values[i] == nullptr) return Next::kSkip;
    row.completed_at.assign(values[i], lengths[i]);
  }
  return Next::kRow;
}

Result<SlowLogConnection> SlowLogConnection::Open(const RDSInstance& instance) {
  InitLibrary();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return Fail("out of memory");
  SlowLogConnection conn(mysql, instance);

  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  unsigned zero = 0;
  struct Option {
    const char* name;
    int rc;
  };
  const Option options[] = {
      // TCP even for "localhost", which the library would otherwise take as
      // its Unix socket.
      {"protocol", mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol)},
      // utf8mb4 is announced in the handshake, so no statement is needed to
      // set the character set; the 3-byte utf8 would turn emoji and other
      // 4-byte characters of sql_text into "?".
      {"character set", mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4")},
      {"TLS", mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &off)},
      {"TLS verification", mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off)},
      // Old-style and clear-text passwords are refused; the SHA-2 methods
      // fetch the server's RSA key over the connection when there is no TLS.
      {"authentication methods",
       mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH,
                      "mysql_native_password,sha256_password,caching_sha2_password")},
      {"clear-text passwords", mysql_optionsv(mysql, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &off)},
      // A server may ask the client for a local file in reply to any
      // statement; this client never sends one.
      {"local files", mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &zero)},
      {"reconnect", mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &off)},
      {"wait hook", mysql_optionsv(mysql, MARIADB_OPT_IO_WAIT, &WaitForSocket)},
  };
  for (const Option& o : options) {
    if (o.rc != 0) return Fail(fmt::format("the client library refused the {} option", o.name));
  }
  return conn;
}

SlowLogConnection::SlowLogConnection(MYSQL* m, RDSInstance inst)
    : mysql_(m, &CloseHandle), instance_(std::move(inst)) {}

SlowLogConnection::SlowLogConnection(SlowLogConnection&&) noexcept = default;
SlowLogConnection::~SlowLogConnection() = default;

Error SlowLogConnection::LastError() const {
  return Error::Msg(ClientErrorText(mysql_errno(mysql_.get()), mysql_error(mysql_.get())));
}

Status SlowLogConnection::Probe(std::string_view sql) {
  if (!connected_) {
    if (mysql_real_connect(mysql_.get(), instance_.Host.c_str(), instance_.User.c_str(),
                           instance_.Password.c_str(), "mysql", kPort, nullptr, 0) == nullptr) {
      return LastError();
    }
    connected_ = true;
  }
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) return LastError();
  // The probe's rows are not wanted: closing the unread result discards them.
  MYSQL_RES* result = mysql_use_result(mysql_.get());
  if (result == nullptr) {
    if (mysql_errno(mysql_.get()) != 0) return LastError();
    return {};
  }
  mysql_free_result(result);
  if (mysql_errno(mysql_.get()) != 0) return LastError();
  return {};
}

Result<ServerClock> SlowLogConnection::Clock() {
  QCLA_DCHECK(connected_);
  constexpr std::string_view kClock = "SELECT NOW(6), TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())";
  if (mysql_real_query(mysql_.get(), kClock.data(), kClock.size()) != 0) return Fail(LastError());
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_store_result(mysql_.get()),
                                                          &mysql_free_result);
  if (!result) return Fail(mysql_errno(mysql_.get()) != 0 ? LastError() : Error::Msg("no clock"));
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr || row[0] == nullptr || row[1] == nullptr) {
    return Fail("the server did not tell its time");
  }
  auto local = text::ParseDateTime(row[0]);
  char* end = nullptr;
  long long offset = std::strtoll(row[1], &end, 10);
  // Zones lie within a day of UTC; anything else is not a zone offset.
  if (!local || end == row[1] || *end != '\0' || offset <= -86400 || offset >= 86400) {
    return Fail(fmt::format("the server's time is not understood: {} {}", row[0], row[1]));
  }
  return ServerClock{*local, std::chrono::seconds(offset)};
}

Result<SlowLogRows> SlowLogConnection::Stream(std::string_view sql) {
  QCLA_DCHECK(connected_);
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) return Fail(LastError());
  MYSQL_RES* result = mysql_use_result(mysql_.get());
  if (result == nullptr) {
    if (mysql_errno(mysql_.get()) != 0) return Fail(LastError());
    return Fail("the statement returned no rows");
  }
  return SlowLogRows(mysql_.get(), result);
}

}  // namespace qcla::slow_query
