// The database server stopped while its poller keeps polling, and started
// again: the rows of the outage are read by the first poll after it, and
// no row is lost or queued twice. It runs in the slow query test binary,
// which owns the one MariaDB server on port 3306.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "sources/slow_query/slow_query_server_fixture.h"

namespace qcla::testing {

using namespace slow_query;  // the source under test
namespace {

// The SQL text ends every entry: it names the row.
std::string RowName(const LogMessage& m) {
  size_t nl = m.Message.find_last_of('\n', m.Message.size() - 2);
  return m.Message.substr(nl + 1, m.Message.find_last_not_of('\n') - nl);
}

TEST_F(SlowQueryServerTest, ServerStoppedDuringPollsAndStartedAgain) {
  RestartServerAtEnd restart;
  std::atomic<std::chrono::system_clock::time_point> clock{At(5, 6, 7)};
  SlowQueryOptions o;
  o.period = std::chrono::milliseconds(50);
  o.clock = [&] { return clock.load(); };

  std::set<std::string> inserted;
  auto insert = [&](const char* startTime, const std::string& name) {
    SlowLogValues row;
    row.start_time = startTime;
    row.sql_text = name;
    ASSERT_EQ(SharedServer().InsertSlowLog(row), "");
    inserted.insert(name);
  };
  std::map<std::string, int> seen;
  auto drain = [&] {
    std::vector<LogMessage> taken = testing::TakeAll(queue);
    size_t bytes = 0;
    for (const auto& m : taken) {
      ++seen[RowName(m)];
      bytes += m.ByteSize();
    }
    queue.Release(bytes);
  };
  auto seenAll = [&](size_t n) {
    return WaitFor([&] {
      drain();
      return seen.size() >= n;
    }, std::chrono::seconds(30));
  };

  insert("2019-03-04 05:04:30", "SELECT 'before 1'");
  insert("2019-03-04 05:05:00", "SELECT 'before 2'");
  // Rows of the coming outage's windows, there before the server stops.
  insert("2019-03-04 05:09:30", "SELECT 'outage 1'");
  insert("2019-03-04 05:11:00", "SELECT 'outage 2'");
  config.RDSSlowQueryInstances = {reader()};
  auto source = forwardSlowQueriesFromRDS(config, queue, o);
  ASSERT_TRUE(seenAll(2));

  // Polls every 50 ms: stopping the server cuts polls in every state.
  SharedServer().Stop();
  clock = At(5, 12, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  drain();
  EXPECT_EQ(seen.size(), 2u) << "rows read while the server was down";
  ASSERT_EQ(SharedServer().Start(), "");
  ASSERT_TRUE(seenAll(4)) << log();

  insert("2019-03-04 05:12:30", "SELECT 'after'");
  clock = At(5, 14, 0);
  ASSERT_TRUE(seenAll(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few more polls
  source->Stop();
  drain();

  long received = 0, duplicated = 0, lost = 0;
  for (const auto& [name, n] : seen) {
    received += n;
    duplicated += n - 1;
  }
  for (const auto& name : inserted) lost += seen.contains(name) ? 0 : 1;
  std::printf("fault %-28s sent %6zu received %6ld lost %4ld duplicated %4ld\n",
              "mariadb stopped and started", inserted.size(), received, lost, duplicated);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_GE(logged("CRITICAL").size(), 1u) << "no poll met the stopped server";
}

}  // namespace
}  // namespace qcla::testing
