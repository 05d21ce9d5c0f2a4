// The agent binary's metrics and health endpoint, scraped with curl after
// known traffic: intake posts, lines appended to a followed file, a slow
// query server that cannot be reached, and a service that fails for a while;
// and scraped while every source and the intake are busy, the counters
// reconciled exactly with what the clients and the service saw.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <set>
#include <sstream>
#include <string>

#include "e2e/fault_rig.h"
#include "support/fixtures.h"

namespace qcla {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;
using testing::WaitFor;

const std::string kP = "quv_cloud_log_agent_";

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
};

// One request with curl; `args` go before the URL.
Answer Request(const std::string& url, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  Subprocess curl(argv);
  EXPECT_EQ(curl.Wait(30s), 0) << curl.Stderr();
  std::string out = curl.Stdout();
  Answer a;
  size_t end = out.find("\r\n\r\n");
  a.headers = out.substr(0, end);
  a.body = end == std::string::npos ? "" : out.substr(end + 4);
  std::sscanf(out.c_str(), "HTTP/%*s %d", &a.status);
  return a;
}

// Every sample line of a scrape: series (name and labels) to value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The page as a Prometheus client library's own parser reads it, strictly
// as UTF-8 (a scraper refuses the whole page for one invalid byte): the
// families it found, "name type samples" one a line.
std::string ParsedByPrometheus(const std::string& text) {
  TempDir dir;
  testing::WriteFile(dir / "page.txt", text);
  Subprocess parser({"/usr/bin/python3", "-c",
                     "import sys\n"
                     "from prometheus_client.parser import text_string_to_metric_families\n"
                     "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
                     "for f in text_string_to_metric_families(text):\n"
                     "    print(f.name, f.type, len(f.samples))\n",
                     dir / "page.txt"});
  EXPECT_EQ(parser.Wait(30s), 0) << parser.Stderr();
  return parser.Stdout();
}

// The text format, line by line: HELP then TYPE once per family, before its
// samples; sample lines `name{label="value",...} number` of the family
// named last; every name with the agent's prefix but the standard process
// figures'.
void ExpectWellFormed(const std::string& text) {
  std::string parsed = ParsedByPrometheus(text);
  EXPECT_NE(parsed.find("process_max_fds gauge 1\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("quv_cloud_log_agent_build_info gauge 1\n"), std::string::npos) << parsed;
  static const std::regex help(R"(# HELP ([a-z_]+) [^\n]+)");
  static const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
  static const std::regex sample(
      R"(([a-z_]+)(\{[a-z_]+="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-z_]+="(?:[^"\\\n]|\\[\\"n])*")*\})? )"
      R"((NaN|[+-]Inf|-?[0-9]+(\.[0-9]+)?(e[+-]?[0-9]+)?))");
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::istringstream in(text);
  std::set<std::string> families;
  std::string family;
  bool typed = false;
  bool histogram = false;
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(families.insert(m[1]).second) << "second HELP: " << line;
      family = m[1];
      typed = false;
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], family) << line;
      EXPECT_FALSE(typed) << line;
      typed = true;
      histogram = m[2] == "histogram";
    } else if (std::regex_match(line, m, sample)) {
      // A histogram's samples are its _bucket, _sum and _count series.
      std::string name = m[1];
      if (histogram) {
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
          if (name == family + suffix) name = family;
        }
      }
      EXPECT_EQ(name, family) << "sample outside its family: " << line;
      EXPECT_TRUE(typed) << line;
    } else {
      ADD_FAILURE() << "line " << n << " is no HELP, TYPE or sample line: " << line;
    }
    size_t at = line[0] == '#' ? 7 : 0;
    EXPECT_TRUE(line.compare(at, kP.size(), kP) == 0 ||
                line.compare(at, 8, "process_") == 0)
        << line;
  }
  for (const char* name :
       {"records_accepted_total", "records_delivered_total", "records_dropped_total",
        "requests_total", "queue_bytes", "queue_records", "spool_bytes",
        "oldest_record_age_seconds", "last_delivery_timestamp_seconds", "intake_refused_total",
        "files_followed", "files_polled", "file_lag_bytes", "slow_query_polls_total", "intake_requests_total",
        "records_accepted_bytes_total", "max_queue_bytes", "max_spool_bytes",
        "slow_query_last_success_timestamp_seconds", "build_info", "request_bytes_total",
        "file_events_total", "spool_damaged_records_total"}) {
    EXPECT_TRUE(families.count(kP + name)) << name;
  }
  for (const char* name :
       {"process_resident_memory_bytes", "process_virtual_memory_bytes",
        "process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_start_time_seconds"}) {
    EXPECT_TRUE(families.count(name)) << name;
  }
}

class MetricsAgentTest : public ::testing::Test {
 protected:
  void StartReceiver(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{QCLA_RECEIVER_BINARY, "--port", "0", "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    receiver = std::make_unique<Subprocess>(argv);
    std::smatch m;
    ASSERT_TRUE(WaitFor([&] {
      std::string out = receiver->Stdout();
      std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
      if (!std::regex_search(out, m, listening)) return false;
      receiverUrl = "http://127.0.0.1:" + m[1].str();
      return true;
    })) << receiver->Stderr();
  }

  void StartAgent(const std::string& extraConfig, bool spool = true) {
    intakePort = testing::FreePort();
    metricsPort = testing::FreePort();
    std::string config = dir / "config.yml";
    testing::WriteFile(config, "quv_cloud_log_url: " + receiverUrl +
                                   "\napi_key: e2e-key\nno_detach: true\nhostname: e2e-host\n" +
                                   "listen_address: 127.0.0.1:" + std::to_string(intakePort) +
                                   "\nmetrics_address: 127.0.0.1:" + std::to_string(metricsPort) +
                                   "\ndata_directory: " + (spool ? dir / "spool" : "") + "\n" +
                                   extraConfig);
    agent = std::make_unique<Subprocess>(
        std::vector<std::string>{QCLA_AGENT_BINARY, "--configfile", config});
    ASSERT_TRUE(WaitFor([&] {
      return agent->Stderr().find("Serving metrics and health on 127.0.0.1:" +
                                  std::to_string(metricsPort)) != std::string::npos;
    })) << agent->Stderr();
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(metricsPort) + path;
  }

  void Post(const std::string& message) {
    Answer a = Request("http://127.0.0.1:" + std::to_string(intakePort) + "/",
                       {"-d", "streamUuid=posted&message=" + message});
    EXPECT_EQ(a.body, R"({"success":true,"error_message":""})");
  }

  long Received() {
    Answer a = Request(receiverUrl + "/stats");
    std::smatch m;
    return std::regex_search(a.body, m, std::regex(R"("records":(\d+))")) ? std::stol(m[1]) : -1;
  }

  void TearDown() override {
    if (agent) {
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
    }
  }

  // Posts from `threads` clients at once, `perThread` each, with the
  // message `message(thread, i)`; the answers' error texts (empty when the
  // post was queued), counted.
  std::map<std::string, long> PostConcurrently(
      int threads, int perThread, const std::function<std::string(int, int)>& message) {
    std::mutex mu;
    std::map<std::string, long> answers;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          auto a = testing::fault::Exchange(intakePort, testing::fault::http::verb::post, "/",
                                            "streamUuid=posted&message=" + message(t, i));
          std::smatch m;
          std::string error = std::regex_search(a.body, m, std::regex(R"re("error_message":"([^"]*)")re"))
                                  ? m[1].str()
                                  : "<no answer>";
          std::lock_guard lock(mu);
          ++answers[error];
        }
      });
    }
    for (auto& c : clients) c.join();
    return answers;
  }

  TempDir dir;
  std::unique_ptr<Subprocess> receiver;
  std::unique_ptr<Subprocess> agent;
  std::string receiverUrl;
  int intakePort = 0;
  int metricsPort = 0;
};

TEST_F(MetricsAgentTest, CountersMatchTheTrafficAndTheTextFollowsTheFormat) {
  StartReceiver();
  std::string log = dir / "app \"one\".log";  // a label value that needs escaping
  testing::WriteFile(log, "written before the start\n");
  // A name that is no UTF-8, found by a wildcard (a configuration file
  // cannot hold the byte).
  testing::WriteFile(dir / "b\xff.log", "");
  // Nothing listens on 127.0.0.2:3306: the first poll, at once, fails.
  StartAgent("files:\n  - path: '" + log + "'\n    streamUuid: file-stream\n" +
             "  - path: '" + (dir / "b*.log") + "'\n    streamUuid: odd-stream\n" +
             "rds_slow_queries_instances:\n  - host: 127.0.0.2\n    user: u\n    password: pw\n" +
             "    streamUuid: db-stream\n");
  ASSERT_TRUE(WaitFor(
      [&] { return agent->Stderr().find("Forwarding log file: ") != std::string::npos; }));
  constexpr int kPosts = 5, kLines = 7;
  for (int i = 0; i < kPosts; ++i) Post("posted-" + std::to_string(i));
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += "line " + std::to_string(i) + "\n";
  testing::AppendFile(log, lines);
  ASSERT_TRUE(WaitFor([&] { return Received() == kPosts + kLines; }, 30s)) << agent->Stderr();

  std::map<std::string, std::string> s;
  Answer a;
  // The counters move once the service's answer is read, just after the
  // receiver has the records; the spool's figures are published by its sync
  // thread, once a second.
  ASSERT_TRUE(WaitFor([&] {
    a = Request(url("/metrics"));
    s = Samples(a.body);
    return s[kP + "records_delivered_total{source=\"file\"}"] == std::to_string(kLines) &&
           s[kP + "records_delivered_total{source=\"intake\"}"] == std::to_string(kPosts) &&
           s[kP + "slow_query_polls_total{host=\"127.0.0.2\",result=\"failed\"}"] == "1" &&
           s[kP + "oldest_record_age_seconds"] == "0";
  }, 15s)) << a.body;
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.headers.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos)
      << a.headers;
  ExpectWellFormed(a.body);

  std::string escapedPath = dir.path() + "/app \\\"one\\\".log";
  std::map<std::string, std::string> want = {
      {kP + "records_accepted_total{source=\"file\"}", std::to_string(kLines)},
      {kP + "records_accepted_total{source=\"intake\"}", std::to_string(kPosts)},
      {kP + "records_accepted_total{source=\"report\"}", "0"},
      {kP + "records_accepted_total{source=\"slow_query\"}", "0"},
      {kP + "records_delivered_total{source=\"report\"}", "0"},
      {kP + "records_delivered_total{source=\"slow_query\"}", "0"},
      {kP + "records_dropped_total{reason=\"rejected\"}", "0"},
      {kP + "records_dropped_total{reason=\"exit\"}", "0"},
      {kP + "requests_total{result=\"retry\"}", "0"},
      {kP + "requests_total{result=\"rejected\"}", "0"},
      {kP + "queue_records", "0"},
      {kP + "oldest_record_age_seconds", "0"},
      {kP + "intake_refused_total", "0"},
      {kP + "files_followed", "2"},
      {kP + "files_polled", "0"},
      {kP + "file_lag_bytes{stream=\"file-stream\",path=\"" + escapedPath + "\"}", "0"},
      {kP + "file_lag_bytes{stream=\"odd-stream\",path=\"" + (dir / "b\uFFFD.log") + "\"}", "0"},
      {kP + "intake_requests_total{result=\"ok\"}", std::to_string(kPosts)},
      {kP + "records_accepted_bytes_total{source=\"intake\"}", std::to_string(kPosts * 8)},
      {kP + "build_info{version=\"1.0.0\"}", "1"},
      {kP + "slow_query_polls_total{host=\"127.0.0.2\",result=\"ok\"}", "0"},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(s[series], value) << series << "\n" << a.body;
  EXPECT_GE(std::stol(s[kP + "requests_total{result=\"ok\"}"]), 1);
  long now = static_cast<long>(std::time(nullptr));
  EXPECT_NEAR(std::stol(s[kP + "last_delivery_timestamp_seconds"]), now, 60);
  EXPECT_NEAR(std::stod(s["process_start_time_seconds"]), now, 120);
  EXPECT_GT(std::stol(s["process_resident_memory_bytes"]), 1 << 20);
  EXPECT_GT(std::stol(s["process_virtual_memory_bytes"]), 1 << 20);
  EXPECT_GT(std::stol(s["process_open_fds"]), 3);
  EXPECT_GT(std::stol(s["process_max_fds"]), std::stol(s["process_open_fds"]));
  // Delivered segment files are removed now, so the spool may be empty.
  EXPECT_GE(std::stol(s[kP + "spool_bytes"]), 0);

  Answer health = Request(url("/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(health.body.find(R"("status":"ok")"), std::string::npos) << health.body;

  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
  } cases[] = {
      {{}, "/", 404},
      {{}, "/metric", 404},
      {{"-X", "POST", "-d", "x=1"}, "/metrics", 405},
      {{"-X", "DELETE"}, "/health", 405},
      {{"-X", "POST"}, "/elsewhere", 404},
      {{}, "/health?verbose=1", 200},
      {{"-I"}, "/metrics", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(Request(url(c.path), c.args).status, c.status) << c.path;
  // A truncation is counted, once the follower sees it.
  testing::WriteFile(log, "");
  EXPECT_TRUE(WaitFor([&] {
    return Samples(Request(url("/metrics")).body)[kP + "file_events_total{event=\"truncated\"}"] == "1";
  }, 20s));
  Answer head = Request(url("/health"), {"-I"});
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(health.body.size())),
            std::string::npos)
      << head.headers;
}

TEST_F(MetricsAgentTest, HealthFailsWhileTheServiceAnswers500AndRecovers) {
  // Two failed requests: the batch is kept and retried after 5 s, then 10 s.
  StartReceiver({"--fail-status", "500", "--fail-count", "2"});
  StartAgent("health_failing_after: 6\n");  // past the first flush, 5 s
  Post("kept-through-the-failures");
  Answer a;
  ASSERT_TRUE(WaitFor([&] { return (a = Request(url("/health"))).status == 503; }, 30s))
      << a.body << agent->Stderr();
  EXPECT_NE(a.body.find(R"("status":"failing")"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("was not successful, status code: 500"), std::string::npos) << a.body;
  ASSERT_TRUE(WaitFor([&] { return (a = Request(url("/health"))).status == 200; }, 40s))
      << a.body << agent->Stderr();
  EXPECT_NE(a.body.find(R"("status":"ok")"), std::string::npos) << a.body;
  EXPECT_EQ(Received(), 1);
  std::map<std::string, std::string> s = Samples(Request(url("/metrics")).body);
  EXPECT_EQ(s[kP + "requests_total{result=\"retry\"}"], "2");
  EXPECT_EQ(s[kP + "requests_total{result=\"ok\"}"], "1");
  EXPECT_EQ(s[kP + "records_delivered_total{source=\"intake\"}"], "1");
  EXPECT_EQ(s[kP + "queue_records"], "0");
}

// Every source and the intake busy while /metrics is scraped again and
// again: each page parses, no counter goes back, and once everything is
// delivered the counters match the clients and the service exactly.
TEST_F(MetricsAgentTest, CountersAddUpExactlyAfterScrapesUnderLoad) {
  StartReceiver();
  std::string log = dir / "busy.log";
  testing::WriteFile(log, "");
  std::string reports = dir / "reports";
  ASSERT_EQ(::mkdir(reports.c_str(), 0755), 0);
  StartAgent("files:\n  - path: '" + log + "'\n    streamUuid: file-stream\n" +
             "report_directories:\n  - path: '" + reports + "'\n    streamUuid: report-stream\n");
  ASSERT_TRUE(WaitFor(
      [&] { return agent->Stderr().find("Forwarding log file: ") != std::string::npos; }));

  std::atomic<bool> busy{true};
  std::atomic<int> scrapes{0};
  std::thread scraper([&] {
    std::map<std::string, long> last;
    while (busy) {
      auto a = testing::fault::Exchange(metricsPort, testing::fault::http::verb::get, "/metrics", "");
      EXPECT_EQ(a.status, 200);
      if (scrapes++ % 10 == 0) ExpectWellFormed(a.body);
      for (const auto& [series, value] : Samples(a.body)) {
        if (series.find("_total") == std::string::npos) continue;
        long v = std::stol(value);
        EXPECT_GE(v, last[series]) << series;
        last[series] = v;
      }
    }
  });
  constexpr int kLines = 3000, kReports = 20;
  long lineBytes = 0;
  std::thread writer([&] {
    for (int chunk = 0; chunk < kLines / 100; ++chunk) {
      std::string lines;
      for (int i = 0; i < 100; ++i) {
        std::string line = "line " + std::to_string(chunk * 100 + i);
        lineBytes += static_cast<long>(line.size());
        lines += line + "\n";
      }
      testing::AppendFile(log, lines);
    }
    for (int i = 0; i < kReports; ++i) {
      testing::WriteFile(reports + "/report-" + std::to_string(i) + ".txt", "report " + std::to_string(i));
    }
  });
  // Most posts are queued; every tenth has no message, one per client is
  // longer than a record may be.
  std::map<std::string, long> answers = PostConcurrently(4, 150, [](int t, int i) {
    if (i == 75) return std::string(1048577, 'x');
    if (i % 10 == 9) return std::string();
    return "post-" + std::to_string(t) + "-" + std::to_string(i);
  });
  writer.join();
  const long posted = answers[""];
  const long expected = kLines + kReports + posted;
  ASSERT_TRUE(WaitFor([&] { return Received() >= expected; }, 60s)) << Received() << " of " << expected;
  std::map<std::string, std::string> s;
  std::string body;
  ASSERT_TRUE(WaitFor([&] {
    body = Request(url("/metrics")).body;
    s = Samples(body);
    return s[kP + "records_delivered_total{source=\"file\"}"] == std::to_string(kLines) &&
           s[kP + "records_delivered_total{source=\"report\"}"] == std::to_string(kReports) &&
           s[kP + "records_delivered_total{source=\"intake\"}"] == std::to_string(posted) &&
           s[kP + "queue_records"] == "0";
  }, 30s)) << body;
  busy = false;
  scraper.join();
  EXPECT_GT(scrapes.load(), 1);
  // What the service received is what was delivered, kind by kind, and
  // nothing is counted under a kind that sent nothing.
  EXPECT_EQ(Received(), expected);
  EXPECT_EQ(s[kP + "records_delivered_total{source=\"slow_query\"}"], "0");
  EXPECT_EQ(s.count(kP + "records_delivered_total{source=\"unknown\"}"), 0u);

  long tooLong = 0, badRequest = 0;
  for (const auto& [error, n] : answers) {
    if (error.empty()) continue;
    (error.find("is longer than") != std::string::npos ? tooLong : badRequest) += n;
  }
  EXPECT_EQ(tooLong, 4) << ::testing::PrintToString(answers);
  std::map<std::string, std::string> want = {
      {kP + "records_accepted_total{source=\"file\"}", std::to_string(kLines)},
      {kP + "records_accepted_total{source=\"report\"}", std::to_string(kReports)},
      {kP + "records_accepted_total{source=\"intake\"}", std::to_string(posted)},
      {kP + "records_accepted_bytes_total{source=\"file\"}", std::to_string(lineBytes)},
      {kP + "intake_requests_total{result=\"ok\"}", std::to_string(posted)},
      {kP + "intake_requests_total{result=\"too_long\"}", std::to_string(tooLong)},
      {kP + "intake_requests_total{result=\"bad_request\"}", std::to_string(badRequest)},
      {kP + "intake_requests_total{result=\"queue_full\"}", "0"},
      {kP + "intake_refused_total", "0"},
      {kP + "records_dropped_total{reason=\"rejected\"}", "0"},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(s[series], value) << series;
}

// A full queue that nothing drains (the service fails every batch) refuses
// posts that come together from many clients: each refusal is counted
// once, exactly as the clients were answered.
TEST_F(MetricsAgentTest, EachRefusedPostIsCountedOnce) {
  StartReceiver({"--fail-status", "500"});
  StartAgent("max_queue_bytes: 4096\n", /*spool=*/false);
  std::map<std::string, long> answers = PostConcurrently(
      8, 40, [](int t, int i) { return "p-" + std::to_string(t) + "-" + std::to_string(i); });
  const long ok = answers[""];
  const long refused = answers["The message queue is full, try again later"];
  EXPECT_GT(refused, 0);
  EXPECT_EQ(ok + refused, 8 * 40) << ::testing::PrintToString(answers);
  std::map<std::string, std::string> s = Samples(Request(url("/metrics")).body);
  EXPECT_EQ(s[kP + "intake_refused_total"], std::to_string(refused));
  EXPECT_EQ(s[kP + "intake_requests_total{result=\"queue_full\"}"], std::to_string(refused));
  EXPECT_EQ(s[kP + "intake_requests_total{result=\"ok\"}"], std::to_string(ok));
  EXPECT_EQ(s[kP + "records_accepted_total{source=\"intake\"}"], std::to_string(ok));
}

}  // namespace
}  // namespace qcla
