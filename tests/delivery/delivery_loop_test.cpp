#include "delivery/delivery_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "delivery/ingest_service.h"
#include "spool/spool.h"
#include "support/fixtures.h"

namespace qcla::delivery {
namespace {

using namespace std::chrono_literals;
using testing::IngestService;
using testing::LogCapture;
using testing::WaitFor;

LogMessage Record(int i) { return LogMessage{"1765000000", "i-1", "h", "m" + std::to_string(i), "s"}; }

std::vector<std::string> Names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

// Periods long enough that only the first flush, the early flush at half
// the bound, retries and the final flush ever run. One request at a time:
// batches arrive in queue order, through failures too.
DeliveryOptions TestOptions(size_t batchSize = 500) {
  DeliveryOptions o;
  o.maxRequestsInFlight = 1;
  o.period = std::chrono::hours(1);
  o.backoffInitial = 20ms;
  o.backoffMax = 80ms;
  o.batchSize = batchSize;
  return o;
}

TEST(DeliveryLoopTest, SendsBatchesOfAtMost500InQueueOrder) {
  struct Case {
    int records;
    std::vector<size_t> wantBatches;
  } cases[] = {{0, {}}, {500, {500}}, {501, {500, 1}}, {1001, {500, 500, 1}}};
  for (const Case& c : cases) {
    LogCapture log;
    IngestService service;
    OutboundQueue queue;
    for (int i = 0; i < c.records; ++i) queue.Append(Record(i));
    DeliveryLoop loop(queue, service.url(), "key", TestOptions());
    ASSERT_TRUE(loop.Launch().ok());
    ASSERT_TRUE(WaitFor([&] { return service.delivered().size() == size_t(c.records); }));
    loop.Stop();
    std::vector<size_t> sizes;
    for (const auto& b : service.batches()) sizes.push_back(b.messages.size());
    EXPECT_EQ(sizes, c.wantBatches) << c.records << " records";
    EXPECT_EQ(service.delivered(), Names(0, c.records));
    EXPECT_EQ(queue.waitingBytes(), 0u);
    EXPECT_EQ(log.count(" Successfully posted payload ("), c.wantBatches.size());
    if (c.records > 0) {
      EXPECT_EQ(log.count("Successfully posted payload (500 messages) to " + service.url() + "\n"),
                size_t(c.records / 500));
    }
  }
}

// A failed batch is sent again before newer records, in order, and the
// flush stops at the failure; records queued meanwhile follow it.
TEST(DeliveryLoopTest, RetriesAfterARetryableStatus) {
  for (int failure : {500, 503, 429}) {
    LogCapture log;
    IngestService service([&](int n) { return n == 0 ? failure : 200; });
    service.Hold();
    OutboundQueue queue;
    for (int i = 0; i < 3; ++i) queue.Append(Record(i));
    DeliveryLoop loop(queue, service.url(), "key", TestOptions(/*batchSize=*/2));
    ASSERT_TRUE(loop.Launch().ok());
    ASSERT_TRUE(WaitFor([&] { return service.requests() == 1; }));
    for (int i = 3; i < 5; ++i) queue.Append(Record(i));
    service.Release();
    ASSERT_TRUE(WaitFor([&] { return service.delivered().size() == 5; }));
    loop.Stop();
    auto batches = service.batches();
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[0].status, failure);
    EXPECT_EQ(batches[0].messages, Names(0, 2));
    EXPECT_EQ(batches[1].messages, Names(0, 2)) << "the failed batch goes first";
    EXPECT_EQ(service.delivered(), Names(0, 5)) << failure;
    EXPECT_EQ(log.count("Request to " + service.url() +
                        " was not successful, status code: " + std::to_string(failure)),
              1u);
    EXPECT_EQ(queue.waitingBytes(), 0u);
  }
}

TEST(DeliveryLoopTest, RetriesAfterARefusedConnection) {
  LogCapture log;
  int port = testing::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  OutboundQueue queue;
  for (int i = 0; i < 7; ++i) queue.Append(Record(i));
  DeliveryLoop loop(queue, base, "key", TestOptions(/*batchSize=*/3));
  ASSERT_TRUE(loop.Launch().ok());
  ASSERT_TRUE(WaitFor([&] { return log.count("An error occured: Post \"" + base + "/ingest/\": ") >= 2; }));
  for (int i = 7; i < 9; ++i) queue.Append(Record(i));
  IngestService service({}, port);
  // The retried records come first; 7 and 8 go with them or, if the retry
  // took the queue just before they came, with the final flush.
  ASSERT_TRUE(WaitFor([&] { return service.delivered().size() >= 7; }));
  loop.Stop();
  EXPECT_EQ(service.delivered(), Names(0, 9));
  EXPECT_EQ(queue.waitingBytes(), 0u);
}

TEST(DeliveryLoopTest, OtherStatusesDropTheirBatch) {
  LogCapture log;
  IngestService service([](int n) { return n == 0 ? 400 : 200; });
  OutboundQueue queue;
  for (int i = 0; i < 4; ++i) queue.Append(Record(i));
  DeliveryLoop loop(queue, service.url(), "key", TestOptions(/*batchSize=*/2));
  ASSERT_TRUE(loop.Launch().ok());
  ASSERT_TRUE(WaitFor([&] { return service.requests() == 2; }));
  loop.Stop();
  EXPECT_EQ(service.requests(), 2u);
  EXPECT_EQ(service.delivered(), Names(2, 4));
  EXPECT_EQ(log.count("Request to " + service.url() + " was not successful, status code: 400\n"), 1u);
  EXPECT_EQ(log.count("Successfully posted payload (2 messages) to " + service.url()), 1u);
  EXPECT_EQ(queue.waitingBytes(), 0u);
}

TEST(DeliveryLoopTest, ASlowServiceDoesNotDelayAppends) {
  IngestService service;
  service.Hold();
  OutboundQueue queue;
  queue.Append(Record(0));
  DeliveryLoop loop(queue, service.url(), "key", TestOptions());
  ASSERT_TRUE(loop.Launch().ok());
  ASSERT_TRUE(WaitFor([&] { return service.requests() == 1; }));
  std::atomic<bool> appended{false};
  std::thread appender([&] {
    for (int i = 1; i <= 100; ++i) queue.Append(Record(i));
    appended = true;
  });
  bool done = WaitFor([&] { return appended.load(); });
  service.Release();
  appender.join();
  EXPECT_TRUE(done) << "appends waited for the request in flight";
  loop.Stop();
  EXPECT_EQ(service.delivered(), Names(0, 101));
}

// Stop delivers what is queued, also in the middle of a retry back-off.
TEST(DeliveryLoopTest, StopMakesAFinalFlush) {
  for (bool failingFirst : {false, true}) {
    LogCapture log;
    IngestService service([&](int n) { return failingFirst && n == 0 ? 502 : 200; });
    OutboundQueue queue;
    DeliveryOptions options = TestOptions();
    options.backoffInitial = options.backoffMax = std::chrono::hours(1);
    DeliveryLoop loop(queue, service.url(), "key", options);
    if (failingFirst) queue.Append(Record(0));
    ASSERT_TRUE(loop.Launch().ok());
    if (failingFirst) {
      ASSERT_TRUE(WaitFor([&] { return service.requests() == 1; }));
    }
    for (int i = 1; i < 4; ++i) queue.Append(Record(i));
    loop.Stop();
    EXPECT_EQ(service.delivered(), Names(failingFirst ? 0 : 1, 4));
    EXPECT_EQ(queue.waitingBytes(), 0u);
  }
}

TEST(DeliveryLoopTest, FlushesEarlyAtHalfTheBound) {
  IngestService service;
  OutboundQueue queue(/*maxBytes=*/1000);
  queue.Append(Record(0));
  DeliveryLoop loop(queue, service.url(), "key", TestOptions());
  ASSERT_TRUE(loop.Launch().ok());
  // Once the first flush has delivered record 0, the next one is an hour away.
  ASSERT_TRUE(WaitFor([&] { return service.delivered().size() == 1; }));
  // The service counts record 0 before the loop releases its bytes: filling
  // to half the bound before that release would stop one record short.
  ASSERT_TRUE(WaitFor([&] { return queue.waitingBytes() == 0; }));
  int i = 1;
  while (queue.waitingBytes() * 2 < queue.maxBytes()) queue.Append(Record(i++));
  // Only the half-full wake can deliver these now.
  ASSERT_TRUE(WaitFor([&] { return service.delivered().size() == size_t(i); }));
  loop.Stop();
  EXPECT_EQ(service.delivered(), Names(0, i));
}

// While the service fails, the waiting records never pass the bound and
// the appender waits; once it recovers, everything arrives once, in order.
TEST(DeliveryLoopTest, MemoryStaysBoundedWhileTheServiceFails) {
  LogCapture log;
  std::atomic<bool> failing{true};
  IngestService service([&](int) { return failing ? 503 : 200; });
  OutboundQueue queue(/*maxBytes=*/1000);
  DeliveryLoop loop(queue, service.url(), "key", TestOptions(/*batchSize=*/10));
  ASSERT_TRUE(loop.Launch().ok());
  const int total = 300;  // about 6 times the bound
  std::atomic<int> appended{0};
  std::thread appender([&] {
    for (int i = 0; i < total; ++i) {
      queue.Append(Record(i));
      ++appended;
    }
  });
  size_t peak = 0;
  WaitFor([&] {
    peak = std::max(peak, queue.waitingBytes());
    return service.requests() >= 5;
  });
  EXPECT_LT(appended.load(), total);
  EXPECT_LE(peak, queue.maxBytes());
  failing = false;
  appender.join();  // returns only once retries made room for every record
  loop.Stop();      // the last records, below half the bound, wait for this flush
  EXPECT_EQ(service.delivered(), Names(0, total));
  EXPECT_EQ(queue.waitingBytes(), 0u);
}

// Stopping with a full queue: sources that are still stopping wait for
// room and the loop makes it, so nothing they read is lost; when the
// service fails during the stop, the stop ends at once and every record
// not delivered is accounted for.
TEST(DeliveryLoopTest, StopWithAFullQueueLosesNothingOrCountsIt) {
  for (bool serviceUp : {true, false}) {
    LogCapture log;
    IngestService service([&](int) { return serviceUp ? 200 : 503; });
    const int total = 40;
    OutboundQueue queue(/*maxBytes=*/3 * Record(0).ByteSize());
    DeliveryOptions options = TestOptions(/*batchSize=*/2);
    options.backoffInitial = options.backoffMax = std::chrono::hours(1);
    DeliveryLoop loop(queue, service.url(), "key", options);
    ASSERT_TRUE(loop.Launch().ok());
    queue.Stop();  // the server's Close
    loop.BeginStop();
    std::atomic<int> appended{0};
    std::thread source([&] {  // a source reading out what it had
      for (int i = 0; i < total; ++i) appended += queue.Append(Record(i)) ? 1 : 0;
    });
    source.join();
    loop.Stop();
    size_t lost = loop.undelivered() + queue.refusedAfterFinish() + queue.size();
    if (serviceUp) {
      EXPECT_EQ(appended, total);
      EXPECT_EQ(service.delivered(), Names(0, total));
      EXPECT_EQ(lost, 0u);
    } else {
      EXPECT_TRUE(service.delivered().empty());
      EXPECT_EQ(lost, size_t(total));
      EXPECT_EQ(queue.refusedAfterFinish(), size_t(total - appended));
    }
  }
}

// A service URL's userinfo is a credential: no line shows it.
TEST(DeliveryLoopTest, UrlUserinfoIsNeverLogged) {
  LogCapture log;
  ASSERT_TRUE(logging::ApplyLevelSpec("<root>=TRACE").ok());
  IngestService service([](int n) { return n == 0 ? 200 : 400; });
  std::string url = service.url();
  std::string withUser = "http://agent:pw-never-shown@" + url.substr(std::string("http://").size());
  OutboundQueue queue;
  DeliveryLoop loop(queue, withUser, "key", TestOptions());
  queue.Append(Record(0));
  ASSERT_TRUE(loop.Launch().ok());
  ASSERT_TRUE(WaitFor([&] { return service.requests() == 1; }));
  queue.Append(Record(1));
  loop.Stop();
  EXPECT_EQ(log.count("Successfully posted payload (1 messages) to " + url + "\n"), 1u);
  EXPECT_EQ(log.count("Request to " + url + " was not successful, status code: 400\n"), 1u);
  EXPECT_EQ(log.count("pw-never-shown"), 0u) << log.text();
}

// Batches go over one kept connection. When the service closes it between
// batches (while idle, or just as the next request comes), the next batch
// goes once over a new connection: no batch fails, none is lost or doubled.
TEST(DeliveryLoopTest, OneKeptConnectionCarriesTheBatches) {
  using Kind = IngestService::Connection;
  struct Case {
    const char* name;
    Kind third;  // what becomes of the connection at the third request
    int wantConnections;
    size_t wantRequests;
  } cases[] = {
      {"kept throughout", Kind::kKeep, 1, 10},
      {"closed by the service after its answer", Kind::kCloseAfter, 2, 10},
      {"dropped by the service as the request came", Kind::kDrop, 2, 11},
  };
  for (const Case& c : cases) {
    LogCapture log;
    IngestService service;
    service.SetConnections([&](int n) { return n == 2 ? c.third : Kind::kKeep; });
    OutboundQueue queue;
    for (int i = 0; i < 1000; ++i) queue.Append(Record(i));
    DeliveryLoop loop(queue, service.url(), "key", TestOptions(/*batchSize=*/100));
    ASSERT_TRUE(loop.Launch().ok());
    ASSERT_TRUE(WaitFor([&] { return service.delivered().size() >= 1000; })) << c.name;
    loop.Stop();
    EXPECT_EQ(service.delivered(), Names(0, 1000)) << c.name;
    EXPECT_EQ(service.connections(), c.wantConnections) << c.name;
    EXPECT_EQ(service.requests(), c.wantRequests) << c.name;
    EXPECT_EQ(log.count("An error occured"), 0u) << c.name << "\n" << log.text();
    EXPECT_EQ(log.count(" Successfully posted payload (100 messages)"), 10u) << c.name;
  }
}

// A 301/302/303 makes the POST a GET without body: whatever answers that
// GET never saw the batch, so the batch is kept and posted again.
TEST(DeliveryLoopTest, ARedirectThatDropsTheBodyKeepsTheBatch) {
  for (int status : {301, 302, 303}) {
    LogCapture log;
    std::atomic<int> posts{0};
    testing::HttpTestServer service([&](const testing::SeenRequest& r) {
      if (r.method == "POST" && posts++ == 0) {
        return testing::CannedReply{status, "", {{"Location", "/elsewhere/"}}};
      }
      return testing::CannedReply{200, "{}", {}};
    });
    OutboundQueue queue;
    for (int i = 0; i < 3; ++i) queue.Append(Record(i));
    DeliveryLoop loop(queue, service.url(), "key", TestOptions());
    ASSERT_TRUE(loop.Launch().ok());
    ASSERT_TRUE(WaitFor([&] { return service.requests().size() >= 3; })) << status;
    loop.Stop();
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 3u) << status;
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].target, "/ingest/");
    EXPECT_EQ(seen[2].body, seen[0].body) << "the same batch, again";
    EXPECT_EQ(log.count("An error occured: Post \"" + service.url() + "/ingest/\": redirect " +
                        std::to_string(status) + " to \"" + service.url() +
                        "/elsewhere/\" turned the request into a GET without its body\n"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("Successfully posted payload (3 messages)"), 1u) << status;
    EXPECT_EQ(queue.waitingBytes(), 0u);
  }
}

// A 307/308 to another origin would hand the batch and its key to
// whoever the Location names, and a redirect without a Location names no
// one: neither is followed, and the batch is kept and posted again.
TEST(DeliveryLoopTest, ARedirectNotFollowedKeepsTheBatch) {
  testing::HttpTestServer elsewhere([](const testing::SeenRequest&) {
    return testing::CannedReply{200, "{}", {}};
  });
  struct Case {
    int status;
    std::string location;  // "" for none
    std::string wantCause;
  } cases[] = {
      {307, elsewhere.url() + "/in/",
       "redirect 307 to \"" + elsewhere.url() + "/in/\" not followed: another origin"},
      {308, "http://localhost:" + std::to_string(elsewhere.port()) + "/in/",
       "redirect 308 to \"http://localhost:" + std::to_string(elsewhere.port()) +
           "/in/\" not followed: another origin"},
      {302, "", "redirect 302 without a Location"},
      {307, "", "redirect 307 without a Location"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::atomic<int> posts{0};
    testing::HttpTestServer service([&](const testing::SeenRequest&) {
      if (posts++ > 0) return testing::CannedReply{200, "{}", {}};
      testing::CannedReply moved{c.status, "", {}};
      if (!c.location.empty()) moved.headers.emplace_back("Location", c.location);
      return moved;
    });
    OutboundQueue queue;
    for (int i = 0; i < 3; ++i) queue.Append(Record(i));
    DeliveryLoop loop(queue, service.url(), "key", TestOptions());
    ASSERT_TRUE(loop.Launch().ok());
    ASSERT_TRUE(WaitFor([&] { return service.requests().size() >= 2; })) << c.wantCause;
    loop.Stop();
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u) << c.wantCause;
    EXPECT_EQ(seen[1].body, seen[0].body) << "the same batch, again";
    EXPECT_EQ(log.count("An error occured: Post \"" + service.url() + "/ingest/\": " +
                        c.wantCause + "\n"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("Successfully posted payload (3 messages)"), 1u) << c.wantCause;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(DeliveryLoopTest, EveryRequestOutcomeIsCounted) {
  LogCapture log;
  // Kept for a retry, then refused for good, then delivered twice.
  IngestService service([](int n) { return n == 0 ? 503 : n == 1 ? 400 : 200; });
  OutboundQueue queue;
  for (int i = 0; i < 6; ++i) {
    LogMessage r = Record(i);
    r.Source = i % 2 == 0 ? SourceKind::kFile : SourceKind::kSlowQuery;
    queue.Append(std::move(r));
  }
  metrics::Metrics counted;
  DeliveryOptions options = TestOptions(/*batchSize=*/2);
  options.metrics = &counted;
  DeliveryLoop loop(queue, service.url(), "key", options);
  ASSERT_TRUE(loop.Launch().ok());
  ASSERT_TRUE(WaitFor([&] { return service.requests() == 4; }));
  loop.Stop();
  EXPECT_EQ(service.delivered(), Names(2, 6));
  std::string text = counted.Render(metrics::Gauges{}, metrics::ProcessStats{});
  for (const char* series : {"requests_total{result=\"ok\"} 2\n",
                             "requests_total{result=\"retry\"} 1\n",
                             "requests_total{result=\"rejected\"} 1\n",
                             // 2 to 5: each under the kind it came from
                             "records_delivered_total{source=\"file\"} 2\n",
                             "records_delivered_total{source=\"slow_query\"} 2\n",
                             "records_delivered_total{source=\"intake\"} 0\n",
                             "records_dropped_total{reason=\"rejected\"} 2\n"}) {
    EXPECT_NE(text.find(std::string(metrics::kPrefix) + series), std::string::npos)
        << series << text;
  }
  EXPECT_TRUE(counted.health(metrics::HealthInput{}).healthy);
}

// From the spool, batches go out in order whatever memory holds and
// whichever requests fail: a failed batch is sent again before the rest,
// and once all is delivered nothing waits in the spool.
TEST(DeliveryLoopTest, SpooledRecordsArriveInOrderThroughFailures) {
  struct Case {
    const char* name;
    size_t memoryBytes;
    std::vector<int> failing;  // request numbers answered 500
  } cases[] = {
      {"from memory", size_t{1} << 30, {}},
      {"from memory, failures", size_t{1} << 30, {1, 4, 5}},
      {"from disk, failures", 1, {0, 3, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    testing::TempDir dir;
    auto spool = spool::Spool::Open(spool::SpoolOptions{dir.path()});
    ASSERT_TRUE(spool.has_value()) << spool.error().message();
    spool::SpooledQueue spooled(**spool, c.memoryBytes);
    int n = 0;
    for (int size : {1, 5, 2, 7, 3, 1, 4}) {  // append batches across the batch bounds
      std::vector<LogMessage> records;
      for (int i = 0; i < size; ++i) records.push_back(Record(n++));
      ASSERT_EQ(spooled.AppendBatch(records, nullptr, /*wait=*/false),
                RecordSink::Admission::kAccepted);
    }
    IngestService service([&](int k) {
      return std::find(c.failing.begin(), c.failing.end(), k) != c.failing.end() ? 500 : 200;
    });
    OutboundQueue queue;
    DeliveryLoop loop(queue, service.url(), "key", TestOptions(/*batchSize=*/3), &spooled);
    ASSERT_TRUE(loop.Launch().ok());
    ASSERT_TRUE(WaitFor([&] { return service.delivered().size() >= size_t(n); }));
    loop.Stop();
    EXPECT_EQ(service.delivered(), Names(0, n));
    for (const auto& b : service.batches()) EXPECT_LE(b.messages.size(), 3u);
    EXPECT_EQ((*spool)->recordsWaiting(), 0u);
  }
}

}  // namespace
}  // namespace qcla::delivery
