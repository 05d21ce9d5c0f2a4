#include "support/take_all.h"
#include "sources/slow_query/slow_query_poller.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "slow_query_server_fixture.h"
#include "spool/spool.h"
#include "spool/spooled_queue.h"
#include "slow_query_example.h"

namespace qcla::testing {

using namespace slow_query;  // the source under test
namespace {

const auto* const kServer = ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);

// The columns of the server's own table in another order: values are found
// by their column names, not their places.
constexpr const char* kShuffledColumns =
    "thread_id bigint unsigned NOT NULL, sql_text mediumtext NOT NULL,"
    "rows_affected bigint unsigned NOT NULL DEFAULT 0, db varchar(512) NOT NULL,"
    "server_id int unsigned NOT NULL, user_host mediumtext NOT NULL,"
    "insert_id int NOT NULL, last_insert_id int NOT NULL, lock_time time(6) NOT NULL,"
    "rows_examined bigint unsigned NOT NULL, query_time time(6) NOT NULL,"
    "rows_sent bigint unsigned NOT NULL, start_time timestamp(6) NOT NULL DEFAULT 0";

std::vector<std::string> StartTimes(const std::vector<LogMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    size_t at = m.Message.find("# Time: ");
    out.push_back(m.Message.substr(at + 8, m.Message.find('\n', at) - at - 8));
  }
  return out;
}

TEST_F(SlowQueryServerTest, ExampleRowGivesTheEntryInEveryTableLayout) {
  struct Case {
    const char* name;
    const char* columns;
  };
  const Case cases[] = {
      {"13 columns", MariaDbServer::kThirteenColumns},
      {"12 columns", MariaDbServer::kTwelveColumns},
      {"shuffled", kShuffledColumns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SharedServer().UseSlowLog(c.columns), "");
    ASSERT_EQ(SharedServer().InsertSlowLog({}), "");
    SlowQueryPoller poller(reader(), config, queue, options());
    // The poll at 05:07:30 reads 05:05:00 to 05:07:00, long after the row's
    // own time: the record still carries the row's start time.
    std::vector<LogMessage> got = pollAt(poller, At(5, 7, 30));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Timestamp, "1551675967");
    EXPECT_EQ(got[0].InstanceId, "i-0123456789abcdef0");
    EXPECT_EQ(got[0].Hostname, "agent-host");
    EXPECT_EQ(got[0].Message, kExampleEntry);
    EXPECT_EQ(got[0].StreamUuid, "stream-slow");
  }
  std::string log = this->log();
  EXPECT_NE(log.find("TRACE  slow_query_poller.cpp"), std::string::npos);
  EXPECT_NE(log.find("Slow Query: SELECT *, COALESCE(ADDTIME(start_time, query_time), start_time) "
                     "AS completed_at FROM slow_log WHERE (COALESCE(ADDTIME(start_time, query_time), "
                     "start_time) >= \"2019-03-04 05:05:00\" AND COALESCE(ADDTIME(start_time, "
                     "query_time), start_time) <= \"2019-03-04 05:07:00\") ORDER BY completed_at\n"),
            std::string::npos);
  EXPECT_NE(log.find(std::string("Forwarding slow query log: ") + kExampleEntry),
            std::string::npos);
  EXPECT_TRUE(logged("CRITICAL").empty());
  EXPECT_EQ(stdoutText, "");
}

TEST_F(SlowQueryServerTest, RowsThatCannotBeReadAreSkipped) {
  // Text columns that may be NULL and a start_time stored as text, so that
  // the server keeps a value the poller cannot parse.
  ASSERT_EQ(SharedServer().UseSlowLog(
                "start_time varchar(40), user_host text, query_time text, lock_time text,"
                "rows_sent text, rows_examined text, db text, last_insert_id text,"
                "insert_id text, server_id text, sql_text text, thread_id text"),
            "");
  SlowLogValues first;
  first.start_time = "2019-03-04 05:05:10";
  first.sql_text = "SELECT 1";
  SlowLogValues nullDb;
  nullDb.start_time = "2019-03-04 05:05:20";
  nullDb.db = std::nullopt;
  SlowLogValues nullThread;
  nullThread.start_time = "2019-03-04 05:05:25";
  nullThread.thread_id = std::nullopt;
  SlowLogValues badTime;
  badTime.start_time = "2019-03-04 05:05:60";
  SlowLogValues last;
  last.start_time = "2019-03-04 05:05:30.5";
  last.sql_text = "SELECT '{{DB}}'";
  for (const auto& row : {first, nullDb, nullThread, badTime, last}) {
    ASSERT_EQ(SharedServer().InsertSlowLog(row), "");
  }

  SlowQueryPoller poller(reader(), config, queue, options());
  std::vector<LogMessage> got = pollAt(poller, At(5, 7, 0));

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Timestamp, "1551675910");
  EXPECT_TRUE(got[0].Message.ends_with("\nSELECT 1\n"));
  EXPECT_EQ(got[1].Timestamp, "1551675930");
  EXPECT_TRUE(got[1].Message.ends_with("\nuse shop;\nSET timestamp=1551675930;\nSELECT '{{DB}}'\n"));
  EXPECT_EQ(logged("CRITICAL"),
            std::vector<std::string>{"Unable to parse startTime: 2019-03-04 05:05:60"});
  EXPECT_EQ(stdoutText, "");
}

TEST_F(SlowQueryServerTest, ConsecutivePollsForwardEveryRowOnce) {
  const char* times[] = {
      "2019-03-04 05:03:59.999999",  // before the first window
      "2019-03-04 05:04:00",         // the first window's lower bound
      "2019-03-04 05:05:59.999999",
      "2019-03-04 05:06:00",         // exactly the first window's upper bound
      "2019-03-04 05:06:00.000001",
      "2019-03-04 05:06:30",         // in the minute of the first poll, after its bound
      "2019-03-04 05:08:00",         // exactly the second window's upper bound
      "2019-03-04 05:09:10",         // while the third poll fails
      "2019-03-04 05:11:59",
      "2019-03-04 05:12:01",         // after the last window
  };
  for (const char* t : times) {
    SlowLogValues row;
    row.start_time = t;
    row.query_time = "00:00:00";  // ends as it starts: the times are the bounds
    ASSERT_EQ(SharedServer().InsertSlowLog(row), "");
  }
  SlowQueryPoller poller(reader(), config, queue, options());

  EXPECT_EQ(StartTimes(pollAt(poller, At(5, 6, 7))),
            (std::vector<std::string>{"2019-03-04T05:04:00Z", "2019-03-04T05:05:59Z",
                                      "2019-03-04T05:06:00Z"}));
  EXPECT_EQ(StartTimes(pollAt(poller, At(5, 8, 59))),
            (std::vector<std::string>{"2019-03-04T05:06:00Z", "2019-03-04T05:06:30Z",
                                      "2019-03-04T05:08:00Z"}));
  ASSERT_EQ(SharedServer().Exec("RENAME TABLE slow_log TO slow_log_away"), "");
  EXPECT_TRUE(pollAt(poller, At(5, 10, 30)).empty());
  ASSERT_EQ(SharedServer().Exec("RENAME TABLE slow_log_away TO slow_log"), "");
  EXPECT_EQ(StartTimes(pollAt(poller, At(5, 12, 0))),
            (std::vector<std::string>{"2019-03-04T05:09:10Z", "2019-03-04T05:11:59Z"}));

  EXPECT_EQ(logged("CRITICAL").size(), 1u);
  EXPECT_NE(log().find("start_time) > \"2019-03-04 05:08:00\" AND COALESCE(ADDTIME(start_time, "
                       "query_time), start_time) <= \"2019-03-04 05:12:00\") ORDER BY completed_at\n"),
            std::string::npos);
}

TEST_F(SlowQueryServerTest, FailedFirstPollIsCaughtUp) {
  for (const char* t : {"2019-03-04 05:03:59", "2019-03-04 05:04:00", "2019-03-04 05:07:00"}) {
    SlowLogValues row;
    row.start_time = t;
    row.query_time = "00:00:00";
    ASSERT_EQ(SharedServer().InsertSlowLog(row), "");
  }
  SlowQueryPoller poller(reader(), config, queue, options());
  ASSERT_EQ(SharedServer().Exec("RENAME TABLE slow_log TO slow_log_away"), "");
  EXPECT_TRUE(pollAt(poller, At(5, 6, 7)).empty());
  ASSERT_EQ(SharedServer().Exec("RENAME TABLE slow_log_away TO slow_log"), "");
  // The first window that is read starts where the failed first poll's did.
  EXPECT_EQ(StartTimes(pollAt(poller, At(5, 8, 30))),
            (std::vector<std::string>{"2019-03-04T05:04:00Z", "2019-03-04T05:07:00Z"}));
  EXPECT_NE(log().find("start_time) >= \"2019-03-04 05:04:00\" AND COALESCE(ADDTIME(start_time, "
                       "query_time), start_time) <= \"2019-03-04 05:08:00\") ORDER BY completed_at\n"),
            std::string::npos);
}

// A query that ran 170 s began long before the window in which its row
// appears: it is read once, by the window in which it ended.
TEST_F(SlowQueryServerTest, LongQueryIsReadWhenItEnds) {
  SlowLogValues longOne;
  longOne.start_time = "2019-03-04 05:03:30";
  longOne.query_time = "00:02:50.000000";  // ended 05:06:20, after the first poll
  ASSERT_EQ(SharedServer().InsertSlowLog(longOne), "");
  SlowQueryPoller poller(reader(), config, queue, options());
  EXPECT_TRUE(pollAt(poller, At(5, 6, 7)).empty());
  std::vector<LogMessage> got = pollAt(poller, At(5, 8, 10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(StartTimes(got), std::vector<std::string>{"2019-03-04T05:03:30Z"});
  EXPECT_NE(got[0].Message.find("# Query_time: 00:02:50.000000 "), std::string::npos);
  EXPECT_TRUE(pollAt(poller, At(5, 10, 10)).empty());
}

// Records are stamped in UTC whatever the server's own zone (a TIMESTAMP
// column is shown in the session's zone, the server's), and 4-byte
// characters of the statement arrive intact.
TEST_F(SlowQueryServerTest, TimesAreUtcAndTextIsFullUtf8WhateverTheServerDefaults) {
  // A statement column that can hold 4-byte characters.
  std::string columns = MariaDbServer::kThirteenColumns;
  const std::string sqlText = "sql_text mediumtext NOT NULL";
  columns.replace(columns.find(sqlText), sqlText.size(),
                  "sql_text mediumtext CHARACTER SET utf8mb4 NOT NULL");
  ASSERT_EQ(SharedServer().UseSlowLog(columns), "");
  // Stored while the server's zone is UTC.
  ASSERT_EQ(SharedServer().Exec(
                "SET NAMES utf8mb4; INSERT INTO slow_log_rows (start_time, user_host, query_time,"
                " lock_time, rows_sent, rows_examined, db, last_insert_id, insert_id, server_id,"
                " sql_text, thread_id) VALUES ('2019-03-04 05:05:10', 'u', '00:00:01', '00:00:00',"
                " 1, 1, 'db', 0, 0, 1, 'SELECT \\'\xf0\x9f\x90\xac \xe2\x82\xac\\'', 7)"),
            "");
  // As a server started with --default-time-zone=-05:00 (most in the Americas).
  ASSERT_EQ(SharedServer().Exec("SET GLOBAL time_zone = '-05:00'"), "");
  struct Restore {
    ~Restore() { EXPECT_EQ(SharedServer().Exec("SET GLOBAL time_zone = SYSTEM"), ""); }
  } restore;
  SlowQueryPoller poller(reader(), config, queue, options());
  std::vector<LogMessage> got = pollAt(poller, At(5, 6, 7));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Timestamp, "1551675910");
  EXPECT_TRUE(got[0].Message.ends_with("\nSELECT '\xf0\x9f\x90\xac \xe2\x82\xac'\n")) << got[0].Message;
}

// A row stream that fails part-way: the next poll goes on from the last row
// handled, so every row is queued once, none skipped, none twice.
TEST_F(SlowQueryServerTest, StreamThatFailsPartWayLosesAndRepeatsNothing) {
  const int kRows = 3000;
  // Ten rows per completion time, so that the failure likely falls between
  // peers, and enough bytes that the rows cannot all wait in buffers.
  ASSERT_EQ(SharedServer().Exec(
                "INSERT INTO slow_log_rows (start_time, user_host, query_time, lock_time, rows_sent,"
                " rows_examined, db, last_insert_id, insert_id, server_id, sql_text, thread_id)"
                " SELECT TIMESTAMP('2019-03-04 05:05:00') + INTERVAL (seq DIV 10) % 60 SECOND, 'u',"
                " '00:00:00', '00:00:00', 1, 1, 'db', 0, 0, 1,"
                " CONCAT('SELECT ', LPAD(seq, 5, '0'), ' /* ', REPEAT('f', 8000), ' */'), seq"
                " FROM seq_0_to_2999"),
            "");
  OutboundQueue tight(/*maxBytes=*/256 << 10);  // the poll waits for room every ~50 rows
  SlowQueryPoller poller(reader(), config, tight, options());
  now = At(5, 6, 7);
  std::set<std::string> seen;
  int duplicates = 0;
  auto take = [&] {
    for (auto& m : testing::TakeAll(tight)) {
      std::string id = m.Message.substr(m.Message.find("SELECT "), 12);
      duplicates += seen.insert(id).second ? 0 : 1;
    }
    tight.Release(tight.waitingBytes());
  };
  std::atomic<bool> done{false};
  std::jthread poll([&] {
    poller.PollOnce();
    done = true;
  });
  struct Unblock {  // a failed assertion must not leave a poll waiting for room
    OutboundQueue& queue;
    ~Unblock() { queue.Finish(); }
  } unblock{tight};
  ASSERT_TRUE(WaitFor([&] {
    take();
    return seen.size() >= 100;
  }));
  ASSERT_EQ(SharedServer().Exec(fmt::format(
                "KILL CONNECTION USER '{}'", MariaDbServer::kUser)), "");
  ASSERT_TRUE(WaitFor([&] {
    take();
    return done.load();
  }));
  poll.join();
  ASSERT_LT(seen.size(), size_t(kRows)) << "the stream did not fail";
  // The next poll reads the rest.
  std::jthread again([&] { poller.PollOnce(); });
  ASSERT_TRUE(WaitFor([&] {
    take();
    return seen.size() >= size_t(kRows);
  }));
  again.join();
  take();
  EXPECT_EQ(seen.size(), size_t(kRows));
  EXPECT_EQ(duplicates, 0);
}

// A window read to its end leaves its upper bound in the spool, written
// with its rows; a restart, even after a crash (the spool dropped without a
// sync), continues right after that bound instead of two minutes before the
// current minute, looking back at most a day. What the first run queued and
// was not delivered comes first.
TEST_F(SlowQueryServerTest, WindowBoundSurvivesARestart) {
  for (const char* t : {"2019-03-04 05:05:30", "2019-03-04 05:06:30", "2019-03-04 05:40:00",
                        "2019-03-05 05:40:30"}) {
    SlowLogValues row;
    row.start_time = t;
    row.query_time = "00:00:00";
    ASSERT_EQ(SharedServer().InsertSlowLog(row), "");
  }
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point restartAt;
    std::vector<std::string> taken;  // start times after the restart
    const char* window;              // the restarted poll's lower bound
  } cases[] = {
      {"after half an hour", At(5, 41, 0),
       {"2019-03-04T05:05:30Z", "2019-03-04T05:06:30Z", "2019-03-04T05:40:00Z"},
       "start_time) > \"2019-03-04 05:06:00\" AND"},
      {"after more than a day", At(5, 41, 0) + std::chrono::hours(24),
       {"2019-03-04T05:05:30Z", "2019-03-05T05:40:30Z"},
       "start_time) >= \"2019-03-04 05:41:00\" AND"},
  };
  auto takeAll = [](spool::SpooledQueue& q) {
    std::vector<LogMessage> all;
    for (;;) {
      auto t = q.Take(500);
      EXPECT_TRUE(t.has_value());
      if (!t || t->records.empty()) return all;
      for (auto& m : t->records) all.push_back(std::move(m));
      q.Delivered(*t);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    {
      auto opened = spool::Spool::Open({path});
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      spool::SpooledQueue sink(**opened, 1 << 20);
      SlowQueryPoller first(reader(), config, sink, options());
      now = At(5, 6, 7);
      first.PollOnce();
    }
    auto opened = spool::Spool::Open({path});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    spool::Spool& spool = **opened;
    auto saved = spool.Positions().slowQuery;
    ASSERT_EQ(saved.count("127.0.0.1"), 1u);
    EXPECT_EQ(saved["127.0.0.1"].bound, "2019-03-04 05:06:00");

    spool::SpooledQueue sink(spool, 1 << 20);
    SlowQueryOptions o = options();
    o.savedBounds = {{"127.0.0.1", saved["127.0.0.1"].bound}};
    SlowQueryPoller again(reader(), config, sink, o);
    now = c.restartAt;
    again.PollOnce();
    EXPECT_EQ(StartTimes(takeAll(sink)), c.taken);
    EXPECT_NE(log().find(c.window), std::string::npos) << log();
  }
}

// A saved bound that is not a time never reaches the statement.
TEST_F(SlowQueryServerTest, SavedBoundThatIsNotATimeIsIgnored) {
  SlowQueryOptions o = options();
  o.savedBounds = {{"127.0.0.1", "2019-03-04 05:06:00\" OR \"1"}};
  SlowQueryPoller poller(reader(), config, queue, o);
  EXPECT_TRUE(pollAt(poller, At(5, 6, 7)).empty());
  EXPECT_EQ(logged("ERROR").size(), 1u);
  EXPECT_NE(log().find("start_time) >= \"2019-03-04 05:04:00\" AND"), std::string::npos) << log();
  EXPECT_EQ(log().find("OR \"1"), std::string::npos);
}

}  // namespace
}  // namespace qcla::testing
