#include "sources/slow_query/slow_query_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "slow_query_example.h"
#include "sources/slow_query/slow_query_connection.h"

namespace qcla::slow_query {
namespace {

using namespace std::chrono;

// The documented example row, start_time 2019-03-04 05:06:07.123456.
SlowLogRow ExampleRow() {
  SlowLogRow row;
  row.start_time = "2019-03-04 05:06:07.123456";
  row.user_host = "app[app]";
  row.query_time = "00:00:02.500000";
  row.lock_time = "00:00:00.000100";
  row.rows_sent = "1";
  row.rows_examined = "100000";
  row.db = "shop";
  row.last_insert_id = "0";
  row.insert_id = "0";
  row.server_id = "1";
  row.sql_text = "SELECT COUNT(*) FROM orders";
  row.thread_id = "1234";
  return row;
}

TEST(SlowQueryEntryTest, FillsTheTemplateOnceFromLeftToRight) {
  struct Case {
    const char* name;
    std::function<void(SlowLogRow&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"example", [](SlowLogRow&) {}, kExampleEntry},
      {"empty db", [](SlowLogRow& r) { r.db.clear(); },
       "\n# Time: 2019-03-04T05:06:07Z\n# User@Host: app[app] Id: 1234\n"
       "# Query_time: 00:00:02.500000 Lock_time: 00:00:00.000100 Rows_sent: 1 "
       "Rows_examined: 100000\nuse ;\nSET timestamp=1551675967;\nSELECT COUNT(*) FROM orders\n"},
      // Values are never searched again: a placeholder text inside a value
      // stays as it is, also one that the template fills later.
      {"placeholders in values",
       [](SlowLogRow& r) {
         r.user_host = "{{SQL_TEXT}}";
         r.sql_text = "SELECT '{{DB}}', '{{TIMESTAMP}}'\nFROM t";
       },
       "\n# Time: 2019-03-04T05:06:07Z\n# User@Host: {{SQL_TEXT}} Id: 1234\n"
       "# Query_time: 00:00:02.500000 Lock_time: 00:00:00.000100 Rows_sent: 1 "
       "Rows_examined: 100000\nuse shop;\nSET timestamp=1551675967;\n"
       "SELECT '{{DB}}', '{{TIMESTAMP}}'\nFROM t\n"},
  };
  const text::SysSeconds start = sys_days{2019y / 3 / 4} + 5h + 6min + 7s;
  for (const Case& c : cases) {
    SlowLogRow row = ExampleRow();
    c.change(row);
    EXPECT_EQ(SlowQueryEntryText(row, start), c.want) << c.name;
  }
}

TEST(SlowQueryEntryTest, RecordIsStampedWithTheStartTime) {
  auto message = SlowQueryMessage(ExampleRow(), {"i-0123456789abcdef0", "db-host"}, "stream-7");
  ASSERT_TRUE(message.has_value()) << message.error().message();
  EXPECT_EQ(message->Timestamp, "1551675967");
  EXPECT_EQ(message->InstanceId, "i-0123456789abcdef0");
  EXPECT_EQ(message->Hostname, "db-host");
  EXPECT_EQ(message->Message, kExampleEntry);
  EXPECT_EQ(message->StreamUuid, "stream-7");
}

TEST(SlowQueryEntryTest, StartTimeThatDoesNotParseFailsWithItsText) {
  const char* bad[] = {"0000-00-00 00:00:00", "2019-03-04T05:06:07", "2019-03-04 05:06",
                       "2019-03-04 24:00:00", "2019-02-29 00:00:00", "2019-03-04 05:06:07.",
                       ""};
  for (const char* startTime : bad) {
    SlowLogRow row = ExampleRow();
    row.start_time = startTime;
    auto message = SlowQueryMessage(row, {}, "");
    ASSERT_FALSE(message.has_value()) << startTime;
    EXPECT_EQ(message.error().message(), startTime);
  }
}

TEST(SlowQueryEntryTest, WindowBoundsDropTheSeconds) {
  struct Case {
    sys_seconds now;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {sys_days{2019y / 3 / 4} + 5h + 6min + 7s, "2019-03-04 05:04:00", "2019-03-04 05:06:00"},
      {sys_days{2020y / 1 / 1} + 1min + 30s, "2019-12-31 23:59:00", "2020-01-01 00:01:00"},
      {sys_days{2024y / 3 / 1} + 1min, "2024-02-29 23:59:00", "2024-03-01 00:01:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowBound(c.now - 120s), c.lower);
    EXPECT_EQ(WindowBound(c.now + 999ms), c.upper);
  }
  // Rows are selected and ordered by when their query ended.
  const std::string end = "COALESCE(ADDTIME(start_time, query_time), start_time)";
  EXPECT_EQ(FirstWindowQuery("2019-03-04 05:04:00", "2019-03-04 05:06:00"),
            "SELECT *, " + end + " AS completed_at FROM slow_log WHERE (" + end +
                " >= \"2019-03-04 05:04:00\" AND " + end +
                " <= \"2019-03-04 05:06:00\") ORDER BY completed_at");
  EXPECT_EQ(NextWindowQuery("2019-03-04 05:06:00", "2019-03-04 05:08:00"),
            "SELECT *, " + end + " AS completed_at FROM slow_log WHERE (" + end +
                " > \"2019-03-04 05:06:00\" AND " + end +
                " <= \"2019-03-04 05:08:00\") ORDER BY completed_at");
  EXPECT_NE(NextWindowQuery("2019-03-04 05:06:00.5", "2019-03-04 05:08:00", true)
                .find(end + " >= \"2019-03-04 05:06:00.5\" AND "),
            std::string::npos);
}

TEST(SlowQueryEntryTest, ServerErrorsCarryTheirNumber) {
  struct Case {
    unsigned number;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {1045, "Access denied for user 'u'@'h' (using password: YES)",
       "Error 1045: Access denied for user 'u'@'h' (using password: YES)"},
      {1146, "Table 'mysql.slow_log' doesn't exist",
       "Error 1146: Table 'mysql.slow_log' doesn't exist"},
      {3159, "Connections using insecure transport are prohibited",
       "Error 3159: Connections using insecure transport are prohibited"},
      {2002, "Can't connect to server on 'h' (111)", "Can't connect to server on 'h' (111)"},
      {2013, "Lost connection to server during query", "Lost connection to server during query"},
      {5010, "Authentication plugin not allowed", "Authentication plugin not allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientErrorText(c.number, c.message), c.want);
}

}  // namespace
}  // namespace qcla::slow_query
