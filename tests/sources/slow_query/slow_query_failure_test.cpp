// How a poll reports what goes wrong, against the real server, a stopped
// server and a server that never answers; and the pollers' threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "slow_query_server_fixture.h"
#include "sources/slow_query/slow_query_poller.h"

namespace qcla::testing {

using namespace slow_query;  // the source under test
namespace {

constexpr const char* kConnectFailure =
    "Could not connect to rds instance: 127.0.0.1, error message: ";

TEST_F(SlowQueryServerTest, FailuresGiveTheirReport) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns an error text
    std::function<void(RDSInstance&)> change;
    std::string wantCritical;  // empty: none
    std::string wantStdout;  // its start, up to the server's wording of the place
  };
  const Case cases[] = {
      {"missing table", [] { return SharedServer().DropSlowLog(); }, [](RDSInstance&) {},
       std::string(kConnectFailure) + "Error 1146: Table 'mysql.slow_log' doesn't exist", ""},
      {"wrong password", [] { return std::string(); },
       [](RDSInstance& i) { i.Password = "Wrong-Pw-3141"; },
       std::string(kConnectFailure) +
           "Error 1045: Access denied for user 'slowlog_reader'@'127.0.0.1' (using password: YES)",
       ""},
      {"unknown account", [] { return std::string(); },
       [](RDSInstance& i) { i.User = "nobody"; },
       std::string(kConnectFailure) +
           "Error 1045: Access denied for user 'nobody'@'127.0.0.1' (using password: YES)",
       ""},
      // The probe reads any table; only the window query needs start_time.
      {"window query fails",
       [] {
         return SharedServer().UseSlowLog("begin_time timestamp(6) NOT NULL DEFAULT 0, "
                                          "sql_text text");
       },
       [](RDSInstance&) {}, "",
       "error Error 1054: Unknown column 'start_time' in '"},
      // Eleven of the twelve columns: every row is skipped without a word.
      {"column missing",
       [] {
         std::string err = SharedServer().UseSlowLog(
             "start_time timestamp(6) NOT NULL DEFAULT 0, user_host text, query_time text,"
             "lock_time text, rows_sent text, rows_examined text, db text,"
             "last_insert_id text, insert_id text, server_id text, sql_text text");
         if (!err.empty()) return err;
         return SharedServer().Exec(
             "INSERT INTO slow_log_rows (start_time, user_host, sql_text) "
             "VALUES ('2019-03-04 05:06:07', 'app[app]', 'SELECT 1')");
       },
       [](RDSInstance&) {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SharedServer().UseSlowLog(MariaDbServer::kThirteenColumns), "");
    ASSERT_EQ(SharedServer().InsertSlowLog({}), "");
    ASSERT_EQ(c.prepare(), "");
    RDSInstance instance = reader();
    c.change(instance);
    ASSERT_EQ(::ftruncate(logFd, 0), 0);
    stdoutText.clear();

    SlowQueryPoller poller(instance, config, queue, options());
    EXPECT_TRUE(pollAt(poller, At(5, 7, 0)).empty());

    std::vector<std::string> want;
    if (!c.wantCritical.empty()) want.push_back(c.wantCritical);
    EXPECT_EQ(logged("CRITICAL"), want);
    if (c.wantStdout.empty()) {
      EXPECT_EQ(stdoutText, "");
    } else {
      EXPECT_TRUE(stdoutText.starts_with(c.wantStdout)) << stdoutText;
      EXPECT_EQ(stdoutText.find('\n'), stdoutText.size() - 1) << "one line: " << stdoutText;
    }
    EXPECT_EQ(log().find("Wrong-Pw-3141"), std::string::npos);
  }
}

TEST_F(SlowQueryServerTest, RefusedAuthenticationMethodIsNotUsed) {
  // An account whose server-side method is the old pre-4.1 hash: the poller
  // must refuse to answer the server's request for it.
  ASSERT_EQ(SharedServer().Exec(
                "SET old_passwords = 1; DROP USER IF EXISTS old_style@'%';"
                "CREATE USER old_style@'%' IDENTIFIED BY 'Old-Pw-2718';"
                "GRANT SELECT ON mysql.* TO old_style@'%';"),
            "");
  ASSERT_EQ(SharedServer().InsertSlowLog({}), "");
  SlowQueryPoller poller({"127.0.0.1", "old_style", "Old-Pw-2718", "s"}, config, queue,
                         options());
  EXPECT_TRUE(pollAt(poller, At(5, 7, 0)).empty());
  std::vector<std::string> critical = logged("CRITICAL");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_TRUE(critical[0].starts_with(kConnectFailure)) << critical[0];
  EXPECT_EQ(log().find("Old-Pw-2718"), std::string::npos);
}

// A listening socket on 127.0.0.1:3306 that never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(MariaDbServer::kPort);
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(fd, 4) == 0;
  }
  ~SilentServer() { Close(); }
  // Waits for one client; returns whether one came.
  bool Accept(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return client >= 0;
  }
  void Close() {
    if (client >= 0) ::close(client), client = -1;
    if (fd >= 0) ::close(fd), fd = -1;
  }
  bool listening = false;

 private:
  int fd = -1;
  int client = -1;
};

TEST_F(SlowQueryServerTest, StoppedOrSilentServer) {
  RestartServerAtEnd restart;
  SharedServer().Stop();

  {
    SCOPED_TRACE("connection refused");
    SlowQueryPoller poller(reader(), config, queue, options());
    EXPECT_TRUE(pollAt(poller, At(5, 7, 0)).empty());
    // The client library appends an errno of its own choosing in brackets.
    std::vector<std::string> critical = logged("CRITICAL");
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_TRUE(critical[0].starts_with(std::string(kConnectFailure) +
                                        "Can't connect to server on '127.0.0.1' ("))
        << critical[0];
    EXPECT_EQ(stdoutText, "");
  }

  {
    SCOPED_TRACE("silent server");
    ASSERT_EQ(::ftruncate(logFd, 0), 0);
    SilentServer silent;
    ASSERT_TRUE(silent.listening);
    // The test server never starts beside another listener on its port.
    EXPECT_TRUE(SharedServer().Start().starts_with("127.0.0.1:3306 is taken"));
    EXPECT_FALSE(SharedServer().running());
    config.RDSSlowQueryInstances = {reader()};
    auto source = forwardSlowQueriesFromRDS(config, queue, options());
    // The first poll starts at once and then waits for the greeting that
    // never comes: nothing but the stop can end it.
    ASSERT_TRUE(silent.Accept(20000));
    auto stopped = std::async(std::launch::async, [&] { source->Stop(); });
    bool prompt = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!prompt) silent.Close();  // free the poller so that the test can end
    stopped.get();
    EXPECT_TRUE(prompt) << "Stop did not end a poll blocked on a silent server";
    // A poll ended by the stop is not a failure of the server.
    EXPECT_TRUE(logged("CRITICAL").empty());
  }
}

TEST_F(SlowQueryServerTest, PollerThreadsRepeatUntilStopped) {
  ASSERT_EQ(SharedServer().InsertSlowLog({}), "");
  RDSInstance wrong = reader();
  wrong.Password = "Wrong-Pw-3141";
  config.RDSSlowQueryInstances = {reader(), wrong};
  SlowQueryOptions o = options();
  o.period = std::chrono::milliseconds(50);
  now = At(5, 7, 30);
  auto source = forwardSlowQueriesFromRDS(config, queue, o);

  // The good instance chains its windows: its later polls read nothing new;
  // the bad one reports each failed poll and goes on.
  EXPECT_TRUE(WaitFor([&] {
    return log().find("start_time) > \"2019-03-04 05:07:00\"") != std::string::npos &&
           logged("CRITICAL").size() >= 2;
  }));
  source->Stop();
  std::vector<LogMessage> got = testing::TakeAll(queue);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Timestamp, "1551675967");
  for (const std::string& line : logged("CRITICAL")) EXPECT_TRUE(line.starts_with(kConnectFailure));
  EXPECT_EQ(log().find("Wrong-Pw-3141"), std::string::npos);

  // No instance: nothing starts, nothing is logged.
  ASSERT_EQ(::ftruncate(logFd, 0), 0);
  forwardSlowQueriesFromRDS(Config{}, queue, o)->Stop();
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace qcla::testing
