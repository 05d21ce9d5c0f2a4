// Several batches on their way at once: the window that adapts to the
// service, the connections it uses, and the commit that never passes a
// batch not yet delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "delivery/delivery_loop.h"
#include "delivery/ingest_service.h"
#include "delivery/send_window.h"
#include "spool/spool.h"
#include "support/fixtures.h"

namespace qcla::delivery {
namespace {

using namespace std::chrono_literals;
using testing::IngestService;
using testing::LogCapture;
using testing::WaitFor;

LogMessage Record(int i) { return LogMessage{"1765000000", "i-1", "h", "m" + std::to_string(i), "s"}; }

DeliveryOptions WindowOptions(size_t maxInFlight) {
  DeliveryOptions o;
  o.period = std::chrono::hours(1);
  o.backoffInitial = 20ms;
  o.backoffMax = 80ms;
  o.maxRequestsInFlight = maxInFlight;
  return o;
}

// Every record arrived once, each batch is a run of consecutive records,
// and the batches answered 200 hold `records` records in all.
void ExpectEachOnceInRuns(IngestService& service, int records) {
  std::map<int, int> seen;
  for (const auto& b : service.batches()) {
    if (b.status != 200) continue;
    for (size_t i = 0; i < b.messages.size(); ++i) {
      int n = std::stoi(b.messages[i].substr(1));
      ++seen[n];
      if (i > 0) {
        EXPECT_EQ(n, std::stoi(b.messages[i - 1].substr(1)) + 1) << "order in a batch";
      }
    }
  }
  EXPECT_EQ(seen.size(), size_t(records));
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "m" << n;
}

// The window as a sequence of events: S a 200 while a backlog waits, s a
// 200 without one, F a failure, B the back-off after a failed flush.
TEST(SendWindowTest, AdaptsToTheService) {
  struct Case {
    const char* name;
    size_t max;
    std::string events;
    std::vector<size_t> want;  // size() after each event
  } cases[] = {
      {"grows by one per window of successes, up to the setting", 4, "SSSSSSSSS",
       {2, 2, 3, 3, 3, 4, 4, 4, 4}},
      {"a light load keeps one", 4, "ssssss", {1, 1, 1, 1, 1, 1}},
      {"a failure halves it; one at a time until the next 200", 8, "SSSSSSFFSSS",
       {2, 2, 3, 3, 3, 4, 1, 1, 2, 3, 3}},
      {"the retry after a back-off goes alone", 4, "SSSSSSFSBS", {2, 2, 3, 3, 3, 4, 1, 2, 1, 3}},
      {"one stays one", 1, "SSFSB", {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SendWindow w(c.max);
    EXPECT_EQ(w.size(), 1u) << c.name;
    std::vector<size_t> got;
    for (char e : c.events) {
      if (e == 'S' || e == 's') w.Succeeded(e == 'S');
      if (e == 'F') w.Failed();
      if (e == 'B') w.BackingOff();
      got.push_back(w.size());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A backlog opens the window up to the setting, never past it, each
// request on a kept connection of its own; idle connections then close.
TEST(DeliveryWindowTest, ABacklogOpensTheWindowUpToTheSetting) {
  for (size_t max : {1, 4}) {
    SCOPED_TRACE(max);
    LogCapture log;
    IngestService service;
    service.SetConnections([](int) { return IngestService::Connection::kKeep; });
    service.SetBarrier(max, 300ms);
    OutboundQueue queue;
    const int total = 20 * 500;
    for (int i = 0; i < total; ++i) queue.Append(Record(i));
    DeliveryOptions options = WindowOptions(max);
    options.idleClose = 200ms;
    DeliveryLoop loop(queue, service.url(), "key", options);
    ASSERT_TRUE(loop.Launch().ok());
    ASSERT_TRUE(WaitFor([&] { return service.delivered().size() >= size_t(total); }));
    EXPECT_EQ(service.mostActive(), max);
    EXPECT_EQ(service.connections(), int(max));
    ASSERT_TRUE(WaitFor([&] { return service.openConnections() == 0; }))
        << "idle connections are closed";
    loop.Stop();
    ExpectEachOnceInRuns(service, total);
    EXPECT_EQ(queue.waitingBytes(), 0u);
  }
}

// One batch per flush never opens the window: one request, one connection.
TEST(DeliveryWindowTest, ALightLoadUsesOneRequest) {
  LogCapture log;
  IngestService service;
  service.SetConnections([](int) { return IngestService::Connection::kKeep; });
  service.SetDelay(20ms);
  OutboundQueue queue;
  DeliveryOptions options = WindowOptions(8);
  options.period = 10ms;
  DeliveryLoop loop(queue, service.url(), "key", options);
  ASSERT_TRUE(loop.Launch().ok());
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 100; ++i) queue.Append(Record(round * 100 + i));
    ASSERT_TRUE(WaitFor([&] { return service.delivered().size() == size_t(100 * (round + 1)); }));
  }
  loop.Stop();
  EXPECT_EQ(service.mostActive(), 1u);
  EXPECT_EQ(service.connections(), 1);
}

// A 503 with four on their way: the flush ends, the failed batch goes
// again alone after the back-off, then two at a time, and the window grows
// back to four. Every request shows in the metrics.
TEST(DeliveryWindowTest, AFailureShrinksTheWindowAndItGrowsBack) {
  LogCapture log;
  const int failing = 12;  // the window is four from the seventh request on
  IngestService service([&](int n) { return n == failing ? 503 : 200; });
  service.SetConnections([](int) { return IngestService::Connection::kKeep; });
  service.SetBarrier(4, 300ms);
  OutboundQueue queue;
  const int total = 30 * 500;
  for (int i = 0; i < total; ++i) queue.Append(Record(i));
  metrics::Metrics counted;
  DeliveryOptions options = WindowOptions(4);
  options.metrics = &counted;
  DeliveryLoop loop(queue, service.url(), "key", options);
  ASSERT_TRUE(loop.Launch().ok());
  ASSERT_TRUE(WaitFor([&] { return service.delivered().size() >= size_t(total); }, 60s));
  loop.Stop();
  ExpectEachOnceInRuns(service, total);

  auto arrivals = service.arrivals();
  ASSERT_GT(arrivals.size(), size_t(failing));
  size_t before = 0;
  for (int i = 0; i < failing; ++i) before = std::max(before, arrivals[i].active);
  EXPECT_EQ(before, 4u) << "four on their way before the failure";
  size_t retry = failing + 1;
  while (retry < arrivals.size() && arrivals[retry].first != arrivals[failing].first) ++retry;
  ASSERT_LT(retry + 2, arrivals.size()) << "the failed batch was sent again";
  EXPECT_EQ(arrivals[retry].active, 1u) << "the retry goes alone";
  EXPECT_LE(std::max(arrivals[retry + 1].active, arrivals[retry + 2].active), 2u)
      << "then half the window";
  size_t after = 0;
  for (size_t i = retry; i < arrivals.size(); ++i) after = std::max(after, arrivals[i].active);
  EXPECT_EQ(after, 4u) << "and it grows back";

  std::string text = counted.Render(metrics::Gauges{}, metrics::ProcessStats{});
  std::string prefix(metrics::kPrefix);
  for (std::string series : {"responses_total{code=\"200\"} 30\n",
                             "responses_total{code=\"503\"} 1\n", "requests_in_flight 0\n",
                             "request_duration_seconds_count 31\n",
                             "request_duration_seconds_bucket{le=\"30\"} 31\n",
                             "request_duration_seconds_bucket{le=\"+Inf\"} 31\n"}) {
    EXPECT_NE(text.find(prefix + series), std::string::npos) << series << text;
  }
}

// From the spool, one append batch of 10,000 records (a read chunk) goes
// out 500 at a time, up to four at once; the eighth batch fails after the
// ninth and tenth were answered 200. Until it succeeds the delivered cursor
// stays right after the seventh batch, inside the append batch, so a crash
// then would send again only the batches after it (at most a window).
TEST(DeliveryWindowTest, TheCursorNeverPassesABatchNotYetDelivered) {
  LogCapture log;
  testing::TempDir dir;
  auto spool = spool::Spool::Open(spool::SpoolOptions{dir.path()});
  ASSERT_TRUE(spool.has_value()) << spool.error().message();
  spool::SpooledQueue spooled(**spool, size_t{1} << 30);
  const int total = 20 * 500;
  std::vector<LogMessage> chunk;
  for (int i = 0; i < total; ++i) chunk.push_back(Record(i));
  ASSERT_EQ(spooled.AppendBatch(chunk, nullptr, /*wait=*/false), RecordSink::Admission::kAccepted);

  // The eighth batch (from m3500) fails once the ninth and tenth were
  // answered 200; its retry after the back-off waits for the test's look.
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> answered;
  int attempts = 0;
  bool retried = false, look = false;
  IngestService service;
  service.SetAnswer([&](int, const std::vector<std::string>& messages) {
    std::unique_lock lock(m);
    const std::string& first = messages.front();
    if (first != "m3500") {
      answered.insert(first);
      cv.notify_all();
      return 200;
    }
    if (attempts++ == 0) {
      cv.wait_for(lock, 30s, [&] { return answered.contains("m4000") && answered.contains("m4500"); });
      return 500;
    }
    retried = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return look; });
    return 200;
  });
  OutboundQueue queue;
  DeliveryLoop loop(queue, service.url(), "key", WindowOptions(4), &spooled);
  ASSERT_TRUE(loop.Launch().ok());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return retried; }));
  }
  // The loop took every answer before it backed off and sent the retry:
  // the seventh batch is the last one committed.
  EXPECT_EQ((*spool)->recordsWaiting(), uint64_t(total - 7 * 500));
  size_t before = 0;
  for (const auto& b : service.batches()) before += b.status == 200 ? b.messages.size() : 0;
  EXPECT_GE(before, size_t(9 * 500)) << "batches after the failed one were delivered";
  {
    std::lock_guard lock(m);
    look = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitFor([&] { return service.delivered().size() == size_t(total); }));
  loop.Stop();
  ExpectEachOnceInRuns(service, total);
  EXPECT_EQ((*spool)->recordsWaiting(), 0u);
}

}  // namespace
}  // namespace qcla::delivery
