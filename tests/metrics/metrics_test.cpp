#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file_events.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"

namespace qcla::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(ExpositionTest, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  struct Case {
    std::string raw;
    std::string escaped;
  } cases[] = {
      {"plain /var/log/app.log", "plain /var/log/app.log"},
      {R"(C:\logs)", R"(C:\\logs)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\tand é stay", "tab\tand é stay"},
      {"", ""},
      // Bytes that are no UTF-8 (a file name may hold any) become U+FFFD
      // each, so a scraper never refuses the page.
      {"b\xff.log", "b\uFFFD.log"},
      {"cut \xe2\x82", "cut \uFFFD\uFFFD"},
      {"overlong \xc0\xaf", "overlong \uFFFD\uFFFD"},
      {"surrogate \xed\xa0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x93\x84 \"\xfe\"", "\xf0\x9f\x93\x84 \\\"\uFFFD\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.raw), c.escaped) << c.raw;
}

TEST(ExpositionTest, FamiliesAndSamplesFollowTheTextFormat) {
  Exposition e("p_");
  e.Family("files", "gauge", "Help with a \\ and a\nline feed; \"quotes\" stay.");
  e.Sample({{"stream", "s\"1"}, {"path", "/a\\b\nc"}}, uint64_t{42});
  e.Sample({}, uint64_t{0});
  e.Single("seconds", "counter", "CPU.", 1.25);
  e.Single("whole", "gauge", "A whole double.", 1700000000.0);
  e.Family("empty", "gauge", "No samples.");
  e.Single("odd", "gauge", "Not a number.", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(e.text(),
            "# HELP p_files Help with a \\\\ and a\\nline feed; \"quotes\" stay.\n"
            "# TYPE p_files gauge\n"
            "p_files{stream=\"s\\\"1\",path=\"/a\\\\b\\nc\"} 42\n"
            "p_files 0\n"
            "# HELP p_seconds CPU.\n# TYPE p_seconds counter\np_seconds 1.25\n"
            "# HELP p_whole A whole double.\n# TYPE p_whole gauge\np_whole 1700000000\n"
            "# HELP p_empty No samples.\n# TYPE p_empty gauge\n"
            "# HELP p_odd Not a number.\n# TYPE p_odd gauge\np_odd NaN\n");
}

TEST(MetricsServerTest, RoutesKnownPathsForGetAndHeadOnly) {
  std::vector<std::string> asked;
  auto render = [&](std::string_view path) {
    asked.emplace_back(path);
    return Page{200, "text/plain", "ok"};
  };
  struct Case {
    std::string method, target;
    unsigned status;
  } cases[] = {
      {"GET", "/metrics", 200},      {"GET", "/health", 200},    {"GET", "/metrics?x=1", 200},
      {"POST", "/metrics", 405},     {"HEAD", "/health", 200},   {"get", "/metrics", 405},
      {"GET", "/", 404},             {"GET", "/metrics/", 404},  {"POST", "/other", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Route(c.method, c.target, render).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/metrics", "/health", "/metrics", "/health"}));
}

// A port another endpoint holds, or an address without a port, fails the
// start with the address and the reason, and the holder keeps serving.
TEST(MetricsServerTest, StartFailsWithTheAddressAndTheReason) {
  auto render = [](std::string_view) { return Page{200, "text/plain", "ok"}; };
  auto at = [](std::string address) {
    MetricsServerOptions options;
    options.listenAddress = std::move(address);
    return options;
  };
  MetricsServer first(at("127.0.0.1:0"), render);
  ASSERT_TRUE(first.Start().ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address, message;
  } cases[] = {
      {taken, "listen " + taken + ": Address already in use"},
      {"127.0.0.1", "address 127.0.0.1: missing port"},
  };
  for (const Case& c : cases) {
    MetricsServer second(at(c.address), render);
    Status st = second.Start();
    EXPECT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.message(), c.message);
  }
  MetricsServer again(at(taken), render);
  EXPECT_FALSE(again.Start().ok());  // still held: the failed starts closed only their own
}

// `n` records of `kind`, as delivery hands them over once answered 200.
std::vector<LogMessage> Batch(size_t n, SourceKind kind = SourceKind::kFile) {
  std::vector<LogMessage> out(n);
  for (LogMessage& m : out) m.Source = kind;
  return out;
}

// The value of the one sample line that starts with `series` followed by a space.
std::string ValueOf(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "<missing>";
  at += series.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(MetricsTest, CountersAndTheWaitingRecordsAddUp) {
  Metrics m;
  m.Accepted(SourceKind::kFile, 7);
  m.Accepted(SourceKind::kIntake, 3);
  m.AcceptedBytes(SourceKind::kIntake, 33);
  for (IntakeResult r : {IntakeResult::kOk, IntakeResult::kQueueFull, IntakeResult::kQueueFull,
                         IntakeResult::kBusy, IntakeResult::kTooLong, IntakeResult::kBadRequest,
                         IntakeResult::kOk}) {
    m.IntakeReply(r);
  }
  std::vector<LogMessage> delivered = Batch(3);
  delivered.push_back(Batch(1, SourceKind::kIntake)[0]);
  m.RequestOk(delivered);
  m.RequestBytes(1000);
  m.RequestBytes(234);
  const uint64_t cutBefore = FileEvents(FileEvent::kCut);
  CountFileEvent(FileEvent::kCut);
  m.RequestFailed(/*kept=*/true, 5, "An error occured: refused");
  m.RequestFailed(/*kept=*/false, 2, "Request to U was not successful, status code: 400");
  m.DeclareSlowQueryHost("db\"1");
  m.SlowQueryPoll("db\"1", true, Clock::time_point(1700000000s));
  m.SlowQueryPoll("db\"1", false);
  m.SlowQueryPoll("db\"1", false);
  m.SlowQueryPoll("undeclared", true);  // ignored
  Gauges g;
  g.filesFollowed = 1;
  g.filesPolled = 1;
  g.files.push_back(FileLag{"s", "/var/log/a.log", 12});
  g.maxQueueBytes = 1000;
  g.maxSpoolBytes = 2000;
  g.spoolDamaged = 3;
  ProcessStats process;
  process.maxFds = 4096;
  process.virtualBytes = 123;
  std::string t = "\n" + m.Render(g, process);
  const std::string p(kPrefix);
  EXPECT_EQ(ValueOf(t, p + "records_accepted_total{source=\"file\"}"), "7");
  EXPECT_EQ(ValueOf(t, p + "records_accepted_total{source=\"intake\"}"), "3");
  EXPECT_EQ(ValueOf(t, p + "records_accepted_total{source=\"report\"}"), "0");
  EXPECT_EQ(ValueOf(t, p + "records_delivered_total{source=\"file\"}"), "3");
  EXPECT_EQ(ValueOf(t, p + "records_delivered_total{source=\"intake\"}"), "1");
  EXPECT_EQ(ValueOf(t, p + "records_delivered_total{source=\"slow_query\"}"), "0");
  // Records of no known kind (an older build's, from the spool) appear
  // only once there are some, and count as delivered like the others.
  EXPECT_EQ(ValueOf(t, p + "records_delivered_total{source=\"unknown\"}"), "<missing>");
  EXPECT_EQ(ValueOf(t, p + "records_dropped_total{reason=\"rejected\"}"), "2");
  EXPECT_EQ(ValueOf(t, p + "requests_total{result=\"ok\"}"), "1");
  EXPECT_EQ(ValueOf(t, p + "requests_total{result=\"retry\"}"), "1");
  EXPECT_EQ(ValueOf(t, p + "requests_total{result=\"rejected\"}"), "1");
  EXPECT_EQ(ValueOf(t, p + "queue_records"), "4");  // 10 accepted, 4 delivered, 2 dropped
  // Each refused post once, as the clients were answered.
  EXPECT_EQ(ValueOf(t, p + "intake_refused_total"), "2");
  EXPECT_EQ(ValueOf(t, p + "intake_requests_total{result=\"ok\"}"), "2");
  EXPECT_EQ(ValueOf(t, p + "intake_requests_total{result=\"queue_full\"}"), "2");
  EXPECT_EQ(ValueOf(t, p + "intake_requests_total{result=\"busy\"}"), "1");
  EXPECT_EQ(ValueOf(t, p + "intake_requests_total{result=\"too_long\"}"), "1");
  EXPECT_EQ(ValueOf(t, p + "intake_requests_total{result=\"bad_request\"}"), "1");
  EXPECT_EQ(ValueOf(t, p + "records_accepted_bytes_total{source=\"intake\"}"), "33");
  EXPECT_EQ(ValueOf(t, p + "records_accepted_bytes_total{source=\"file\"}"), "0");
  EXPECT_EQ(ValueOf(t, p + "max_queue_bytes"), "1000");
  EXPECT_EQ(ValueOf(t, p + "max_spool_bytes"), "2000");
  EXPECT_EQ(ValueOf(t, p + "request_bytes_total"), "1234");
  EXPECT_EQ(ValueOf(t, p + "spool_damaged_records_total"), "3");
  EXPECT_EQ(ValueOf(t, p + "file_events_total{event=\"cut\"}"), std::to_string(cutBefore + 1));
  for (const char* event : {"rotated", "truncated", "open_failed", "gap_skipped"}) {
    EXPECT_NE(ValueOf(t, p + "file_events_total{event=\"" + event + "\"}"), "<missing>") << event;
  }
  EXPECT_EQ(ValueOf(t, p + "slow_query_last_success_timestamp_seconds{host=\"db\\\"1\"}"),
            "1700000000");
  EXPECT_EQ(ValueOf(t, p + "build_info{version=\"\"}"), "1");
  // The standard process figures without the agent's prefix.
  EXPECT_EQ(ValueOf(t, "process_max_fds"), "4096");
  EXPECT_EQ(ValueOf(t, "process_virtual_memory_bytes"), "123");
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_NE(ValueOf(t, name), "<missing>") << name;
    EXPECT_EQ(t.find(p + name), std::string::npos) << name;
  }
  EXPECT_EQ(ValueOf(t, p + "files_polled"), "1");
  EXPECT_EQ(ValueOf(t, p + "file_lag_bytes{stream=\"s\",path=\"/var/log/a.log\"}"), "12");
  EXPECT_EQ(ValueOf(t, p + "slow_query_polls_total{host=\"db\\\"1\",result=\"ok\"}"), "1");
  EXPECT_EQ(ValueOf(t, p + "slow_query_polls_total{host=\"db\\\"1\",result=\"failed\"}"), "2");
  EXPECT_EQ(t.find("undeclared"), std::string::npos);

  m.RequestOk(Batch(2, SourceKind::kUnknown));
  t = "\n" + m.Render(g, process);
  EXPECT_EQ(ValueOf(t, p + "records_delivered_total{source=\"unknown\"}"), "2");
  EXPECT_EQ(ValueOf(t, p + "queue_records"), "2");
}

TEST(MetricsTest, OldestWaitingRecordAgeFollowsDelivery) {
  Metrics m;
  auto t0 = Clock::now();
  m.Accepted(SourceKind::kFile, 2);
  m.Sample(t0);
  m.Accepted(SourceKind::kFile, 3);
  m.Sample(t0 + 10s);
  std::string p(kPrefix);
  auto age = [&](Clock::time_point now) {
    return ValueOf("\n" + m.Render(Gauges{}, ProcessStats{}, now), p + "oldest_record_age_seconds");
  };
  EXPECT_EQ(age(t0 + 30s), "30");
  m.RequestOk(Batch(2));  // the two older ones are gone
  EXPECT_EQ(age(t0 + 30s), "20");
  m.RequestOk(Batch(3));
  EXPECT_EQ(age(t0 + 30s), "0");
  // Accepted after the last mark: younger than a second.
  m.Accepted(SourceKind::kIntake, 1);
  EXPECT_EQ(age(t0 + 31s), "0");
  // More waiting than this run accepted: kept from a previous run.
  Gauges spooled;
  spooled.recordsWaitingKnown = true;
  spooled.recordsWaiting = 100;
  std::string t = "\n" + m.Render(spooled, ProcessStats{}, Clock::now() + 50s);
  EXPECT_EQ(ValueOf(t, p + "queue_records"), "100");
  EXPECT_GE(std::stoi(ValueOf(t, p + "oldest_record_age_seconds")), 49);
}

TEST(MetricsTest, HealthFailsAfterTheThresholdAndRecoversOnSuccess) {
  Metrics m(30s);
  auto t0 = Clock::now();
  const HealthInput well;
  EXPECT_TRUE(m.health(well, t0).healthy);
  m.RequestFailed(true, 1, "Request to U was not successful, status code: 500", t0);
  m.RequestFailed(true, 1, "Request to U was not \"successful\", status code: 503", t0 + 20s);
  EXPECT_TRUE(m.health(well, t0 + 29s).healthy);  // counted from the first failure
  Health h = m.health(well, t0 + 31s);
  EXPECT_FALSE(h.healthy);
  EXPECT_NE(h.json.find(R"("status":"failing")"), std::string::npos) << h.json;
  EXPECT_NE(h.json.find(R"(not \"successful\", status code: 503)"), std::string::npos) << h.json;
  EXPECT_NE(h.json.find(R"("failing_seconds":31)"), std::string::npos) << h.json;
  m.RequestOk(Batch(1), t0 + 40s);
  h = m.health(well, t0 + 41s);
  EXPECT_TRUE(h.healthy);
  EXPECT_NE(h.json.find(R"("status":"ok")"), std::string::npos) << h.json;
  // A new failing stretch starts from its own first failure.
  m.RequestFailed(true, 1, "An error occured: refused", t0 + 50s);
  EXPECT_TRUE(m.health(well, t0 + 79s).healthy);
  EXPECT_FALSE(m.health(well, t0 + 80s).healthy);
}

// A service that refuses every batch (a wrong key) keeps the agent failing;
// once the refusals stop, the last one counts for 30 s, not until a
// success that an idle agent never gets.
TEST(MetricsTest, RefusedBatchesCountAsFailuresFor30Seconds) {
  Metrics m(30s);
  auto t0 = Clock::now();
  const HealthInput well;
  for (auto at = 0s; at <= 40s; at += 5s) {
    m.RequestFailed(false, 1, "Request to U was not successful, status code: 401", t0 + at);
  }
  EXPECT_FALSE(m.health(well, t0 + 41s).healthy);
  EXPECT_FALSE(m.health(well, t0 + 69s).healthy);
  EXPECT_TRUE(m.health(well, t0 + 70s).healthy);
  // A later failure starts a stretch of its own.
  m.RequestFailed(true, 1, "An error occured: refused", t0 + 100s);
  EXPECT_TRUE(m.health(well, t0 + 129s).healthy);
  EXPECT_FALSE(m.health(well, t0 + 130s).healthy);
}

// Requests that succeed do not make the agent healthy when records wait
// too long (delivery is stuck), nor when a loop shows no progress.
TEST(MetricsTest, HealthFailsWhileRecordsWaitTooLongOrALoopIsStuck) {
  Metrics m(30s);
  auto t0 = Clock::now();
  m.RequestOk(Batch(1), t0);
  struct Case {
    HealthInput input;
    bool healthy;
    std::string reason;
  } cases[] = {
      {{29, {}, 60}, true, ""},
      {{30, {}, 60}, false, "delivery is stuck: the oldest waiting record has waited 30 s"},
      {{0, {"the intake endpoint"}, 60}, false, "no progress for over 60 s: the intake endpoint"},
      {{45, {"the files loop", "the report reader"}, 5},
       false,
       "no progress for over 5 s: the files loop, the report reader"},
  };
  for (const Case& c : cases) {
    Health h = m.health(c.input, t0 + 1s);
    EXPECT_EQ(h.healthy, c.healthy) << c.reason;
    EXPECT_EQ(h.reason, c.reason);
    if (!c.healthy) {
      EXPECT_NE(h.json.find(R"("reason":")" + c.reason + "\""), std::string::npos) << h.json;
    }
  }
  // While requests fail, their stretch decides, not the records' age.
  m.RequestFailed(true, 1, "An error occured: refused", t0 + 10s);
  EXPECT_TRUE(m.health({40, {}, 60}, t0 + 20s).healthy);
  EXPECT_NE(m.health({40, {}, 60}, t0 + 40s).reason.find("delivery has failed for 30 s"),
            std::string::npos);
}

}  // namespace
}  // namespace qcla::metrics
