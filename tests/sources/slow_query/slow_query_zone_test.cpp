// A server whose time zone is not UTC: slow_log is the server's own CSV
// table, which keeps each start_time as local text of the writing session's
// zone and shows it unconverted to every reader, so the poller must work in
// the server's clock and zone.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "slow_query_server_fixture.h"
#include "text/time_format.h"

namespace qcla::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST_F(SlowQueryServerTest, AServerInAnotherZoneIsReadInItsOwnClockAndSentInUtc) {
  RestartServerAtEnd restart;  // in UTC again, for the other tests
  struct BackToUtc {
    ~BackToUtc() {
      SharedServer().Stop();
      SharedServer().timeZone = "+00:00";
    }
  } back;
  SharedServer().Stop();
  SharedServer().timeZone = "-05:00";  // as most servers in the Americas
  ASSERT_EQ(SharedServer().Start(), "");
  // Both started 70 s ago by the server's clock: inside the first window.
  const sys_seconds started = floor<seconds>(system_clock::now()) - 70s;
  // A row written through a session in the server's zone ...
  ASSERT_EQ(SharedServer().UseServerSlowLog(
                "INSERT INTO slow_log_new (start_time, user_host, query_time, lock_time, rows_sent,"
                " rows_examined, db, last_insert_id, insert_id, server_id, sql_text, thread_id,"
                " rows_affected) VALUES (NOW() - INTERVAL 70 SECOND, 'app[app]', '00:00:01',"
                " '00:00:00', 1, 1, 'shop', 0, 0, 1, 'SELECT ''inserted''', 7, 0)"),
            "");
  // ... and a real slow query, logged by the server itself.
  ASSERT_EQ(SharedServer().Exec("SET GLOBAL slow_query_log = 1; SET SESSION slow_query_log = 1;"
                                " SET SESSION long_query_time = 0;"
                                " SET TIMESTAMP = UNIX_TIMESTAMP() - 70; SELECT 'really slow';"
                                " SET TIMESTAMP = DEFAULT; SET GLOBAL slow_query_log = 0;"),
            "");

  SlowQueryPoller poller(reader(), config, queue, SlowQueryOptions{});  // the server's clock
  std::vector<LogMessage> got = pollAt(poller, {});
  int found = 0;
  for (const LogMessage& m : got) {
    if (m.Message.find("SELECT 'inserted'") == std::string::npos &&
        m.Message.find("SELECT 'really slow'") == std::string::npos) {
      continue;
    }
    ++found;
    // In UTC: within seconds of when it started, not five hours off.
    const sys_seconds at{seconds(std::stoll(m.Timestamp))};
    EXPECT_LE(abs(at - started), 5s) << m.Message;
    EXPECT_NE(m.Message.find("\n# Time: " + text::FormatRfc3339(at) + "\n"), std::string::npos)
        << m.Message;
  }
  EXPECT_EQ(found, 2) << log();
}

}  // namespace
}  // namespace qcla::testing
