#include "support/mariadb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qcla::testing {

const char* const MariaDbServer::kThirteenColumns =
    "start_time timestamp(6) NOT NULL DEFAULT current_timestamp(6),"
    "user_host mediumtext NOT NULL, query_time time(6) NOT NULL, lock_time time(6) NOT NULL,"
    "rows_sent bigint(20) unsigned NOT NULL, rows_examined bigint(20) unsigned NOT NULL,"
    "db varchar(512) NOT NULL, last_insert_id int(11) NOT NULL, insert_id int(11) NOT NULL,"
    "server_id int(10) unsigned NOT NULL, sql_text mediumtext NOT NULL,"
    "thread_id bigint(21) unsigned NOT NULL, rows_affected bigint(20) unsigned NOT NULL DEFAULT 0";

const char* const MariaDbServer::kTwelveColumns =
    "start_time timestamp(6) NOT NULL DEFAULT current_timestamp(6),"
    "user_host mediumtext NOT NULL, query_time time(6) NOT NULL, lock_time time(6) NOT NULL,"
    "rows_sent int NOT NULL, rows_examined int NOT NULL, db varchar(512) NOT NULL,"
    "last_insert_id int NOT NULL, insert_id int NOT NULL, server_id int unsigned NOT NULL,"
    "sql_text mediumblob NOT NULL, thread_id bigint unsigned NOT NULL";

namespace {

// The first of `candidates` that is an executable file.
std::string findProgram(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return {};
}

bool portTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  // SO_REUSEADDR: only a listening socket makes the bind fail, not the
  // TIME_WAIT leftovers of an earlier run.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

// Starts `argv` with standard output and error appended to `logPath`. The
// child gets SIGKILL when the thread that started it ends, so a crashed
// test leaves no server behind.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return child;
}

// Waits for `child`; returns its exit status, or -1 when it is still
// running after `timeout`.
int waitChild(pid_t child, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::string SqlQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

MariaDbServer::~MariaDbServer() { Stop(); }

std::string MariaDbServer::initialize() {
  std::string installer = findProgram({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"});
  if (installer.empty()) return "mariadb-install-db not found: run scripts/install-deps";
  std::vector<std::string> argv = {installer, "--no-defaults", "--datadir=" + (*dir / "data"),
                                   "--auth-root-authentication-method=normal", "--skip-test-db",
                                   "--skip-name-resolve"};
  if (::geteuid() == 0) argv.push_back("--user=root");
  pid_t child = spawn(argv, *dir / "install.log");
  int status = waitChild(child, std::chrono::seconds(120));
  if (status != 0) {
    if (status < 0) ::kill(child, SIGKILL), waitChild(child, std::chrono::seconds(10));
    return fmt::format("mariadb-install-db failed ({}): {}", status, tail(ReadFile(*dir / "install.log")));
  }
  return {};
}

std::string MariaDbServer::Start() {
  if (running()) return {};
  if (portTaken(kPort)) {
    return fmt::format("127.0.0.1:{} is taken: stop whatever listens there first", kPort);
  }
  std::string server = findProgram({"/usr/sbin/mariadbd", "/usr/bin/mariadbd", "/usr/sbin/mysqld"});
  if (server.empty()) return "mariadbd not found: run scripts/install-deps";
  if (!dir) dir.emplace();
  if (!installed) {
    if (std::string err = initialize(); !err.empty()) return err;
    installed = true;
  }
  std::vector<std::string> argv = {
      server, "--no-defaults", "--datadir=" + (*dir / "data"), "--socket=" + (*dir / "sock"),
      "--pid-file=" + (*dir / "mariadbd.pid"), "--log-error=" + (*dir / "error.log"),
      "--bind-address=127.0.0.1", fmt::format("--port={}", kPort), "--skip-name-resolve",
      "--skip-log-bin", "--default-time-zone=" + timeZone, "--innodb-buffer-pool-size=16M",
      "--slow-query-log=0", "--general-log=0",
      // Lets an account keep an old-format password, so that tests can show
      // the client refusing that method.
      "--secure-auth=0"};
  if (::geteuid() == 0) argv.push_back("--user=root");
  pid = spawn(argv, *dir / "server.log");
  if (std::string err = waitReady(); !err.empty()) {
    Stop();
    return err;
  }
  if (!initialized) {
    std::string err = Exec(fmt::format(
        "CREATE USER {0}@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD({1});"
        "GRANT SELECT ON mysql.* TO {0}@'%';",
        SqlQuote(kUser), SqlQuote(kPassword)));
    if (err.empty()) err = UseSlowLog(kThirteenColumns);
    if (!err.empty()) {
      Stop();
      return err;
    }
    initialized = true;
  }
  return {};
}

std::string MariaDbServer::waitReady() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return "mariadbd ended at start: " + tail(ReadFile(*dir / "error.log"));
    }
    struct stat st;
    if (::stat((*dir / "sock").c_str(), &st) == 0 && Exec("SELECT 1").empty()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "mariadbd did not answer within 60 s: " + tail(ReadFile(*dir / "error.log"));
}

void MariaDbServer::Stop() {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (waitChild(pid, std::chrono::seconds(30)) < 0) {
    ::kill(pid, SIGKILL);
    waitChild(pid, std::chrono::seconds(10));
  }
  pid = -1;
}

std::string MariaDbServer::Exec(const std::string& sql) {
  if (!running()) return "the server is not running";
  std::string client = findProgram({"/usr/bin/mariadb", "/usr/bin/mysql"});
  if (client.empty()) return "mariadb client not found: run scripts/install-deps";
  std::string out = *dir / "exec.log";
  ::unlink(out.c_str());
  pid_t child = spawn({client, "--no-defaults", "--protocol=socket", "--socket=" + (*dir / "sock"),
                       "--user=root", "--batch", "--database=mysql", "--execute=" + sql},
                      out);
  int status = waitChild(child, std::chrono::seconds(60));
  if (status == 0) return {};
  if (status < 0) ::kill(child, SIGKILL), waitChild(child, std::chrono::seconds(10));
  return fmt::format("SQL failed ({}): {}", status, ReadFile(out));
}

std::string MariaDbServer::UseSlowLog(const std::string& columns) {
  if (std::string err = DropSlowLog(); !err.empty()) return err;
  return Exec(fmt::format(
      "CREATE TABLE slow_log_rows ({}) ENGINE=MyISAM DEFAULT CHARSET=utf8mb3;"
      "CREATE VIEW slow_log AS SELECT * FROM slow_log_rows;",
      columns));
}

std::string MariaDbServer::UseServerSlowLog(const std::string& fill) {
  if (std::string err = DropSlowLog(); !err.empty()) return err;
  // The server's own definition: a CSV table, as the server creates it.
  // The server refuses writes to its log table, so it is filled first.
  return Exec(fmt::format(
      "CREATE TABLE slow_log_new ({}) ENGINE=CSV DEFAULT CHARSET=utf8mb3 COMMENT='Slow log';"
      "{}; RENAME TABLE slow_log_new TO slow_log; SET GLOBAL log_output = 'TABLE';",
      kThirteenColumns, fill.empty() ? "DO 0" : fill));
}

std::string MariaDbServer::DropSlowLog() {
  // The server's own slow_log is a table; the helpers' one is a view.
  return Exec(
      "SET GLOBAL slow_query_log = 0; DROP VIEW IF EXISTS slow_log;"
      "DROP TABLE IF EXISTS slow_log; DROP TABLE IF EXISTS slow_log_rows;");
}

std::string MariaDbServer::InsertSlowLog(const SlowLogValues& row) {
  const std::pair<const char*, const std::optional<std::string>*> columns[] = {
      {"start_time", &row.start_time},   {"user_host", &row.user_host},
      {"query_time", &row.query_time},   {"lock_time", &row.lock_time},
      {"rows_sent", &row.rows_sent},     {"rows_examined", &row.rows_examined},
      {"db", &row.db},                   {"last_insert_id", &row.last_insert_id},
      {"insert_id", &row.insert_id},     {"server_id", &row.server_id},
      {"sql_text", &row.sql_text},       {"thread_id", &row.thread_id},
  };
  std::string names, values;
  for (const auto& [name, value] : columns) {
    if (!names.empty()) names += ',', values += ',';
    names += name;
    values += value->has_value() ? SqlQuote(**value) : "NULL";
  }
  return Exec(fmt::format("INSERT INTO slow_log_rows ({}) VALUES ({})", names, values));
}

}  // namespace qcla::testing
