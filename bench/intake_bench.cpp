// Load run of the HTTP intake endpoint: wrk posts form bodies over
// loopback, 16 connections for 30 s by default, three times:
//
//  1. a bare loopback responder (baseline): reads each request's header and
//     body by Content-Length and writes a fixed reply, with no parsing, form
//     decoding or queueing: the cost of the loopback and wrk alone;
//  2. the endpoint in this process, with a drain thread in place of the
//     delivery loop (takes the queue every 20 ms and counts the records);
//     with the spool on, the sink is a spooled queue over a spool in a
//     temporary directory, synced once a second as the agent does;
//  3. the agent binary, delivering to the local receiver (tools/receiver),
//     with a data_directory in a temporary directory when the spool is on.
//
// For each: requests/s, p50/p99 latency and the server's CPU microseconds
// per request; for the agent also its peak RSS, the requests it accepted
// and refused (a full queue refuses), and whether every accepted message
// reached the receiver after the agent's final delivery on SIGTERM.
//
// Usage: intake_bench [seconds=30] [connections=16] [message bytes=100] [spool=on|off]
// Environment: INTAKE_BENCH_AGENT names another agent binary for scenario 3
// (to measure an older build with this harness); INTAKE_BENCH_RUN picks the
// scenarios, a comma list of bare, inproc and agent (all by default).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench_process.h"
#include "core/outbound_queue.h"
#include "sources/intake/intake_server.h"
#include "spool/spool.h"
#include "spool/spooled_queue.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace qcla::bench;  // the process helpers

struct WrkResult {
  double requestsPerSecond = 0;
  long requests = 0;
  std::string p50, p99;
  long errors = 0;
  long accepted = -1;  // counted by the script's response hook
  long refused = -1;
  std::string raw;
};

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

WrkResult RunWrk(int port, int seconds, int connections, const std::string& script) {
  // wrk needs at least one connection per thread.
  std::string cmd = "wrk -t" + std::to_string(std::min(2, connections)) + " -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency -s " + script + " http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
  WrkResult r;
  r.raw = RunCommand(cmd);
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requestsPerSecond = std::stod(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"((\d+) requests in)"))) r.requests = std::stol(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(\n\s+50%\s+(\S+))"))) r.p50 = m[1];
  if (std::regex_search(r.raw, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
  if (std::regex_search(r.raw, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) r.errors += std::stol(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(Socket errors:.*timeout (\d+))"))) r.errors += std::stol(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(accepted (\d+) refused (\d+))"))) {
    r.accepted = std::stol(m[1]);
    r.refused = std::stol(m[2]);
  }
  return r;
}

// The bare responder of the baseline: one thread, one io_context.
class BareResponder {
 public:
  BareResponder() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~BareResponder() {
    ioc_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    void read() {
      socket.async_read_some(asio::buffer(buf + used, sizeof buf - used),
                             [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                               if (ec) return;
                               self->used += n;
                               self->consume();
                             });
    }
    void consume() {
      std::string_view data(buf, used);
      size_t end = data.find("\r\n\r\n");
      if (end == std::string_view::npos) return read();
      size_t cl = data.find("Content-Length: ");
      size_t length = cl < end ? std::strtoul(buf + cl + 16, nullptr, 10) : 0;
      if (used < end + 4 + length) return read();
      size_t total = end + 4 + length;
      std::memmove(buf, buf + total, used - total);
      used -= total;
      static const std::string kReply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 35\r\n\r\n"
          "{\"success\":true,\"error_message\":\"\"}";
      asio::async_write(socket, asio::buffer(kReply), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (!ec) self->consume();
      });
    }
    tcp::socket socket;
    char buf[65536];
    size_t used = 0;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<Conn>(std::move(s))->read();
      }
      accept();
    });
  }
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Polls `path` for `pattern` for up to 20 s; returns the first group.
std::string WaitForMatch(const std::string& path, const std::string& pattern) {
  std::regex re(pattern);
  for (int i = 0; i < 1000; ++i) {
    std::string text = ReadAll(path);
    std::smatch m;
    if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

int WaitExit(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

void PrintRow(const char* name, const WrkResult& r, double cpu) {
  std::printf("%-22s %12.0f %10s %10s %14.2f %10ld\n", name, r.requestsPerSecond, r.p50.c_str(), r.p99.c_str(),
              r.requests ? cpu * 1e6 / static_cast<double>(r.requests) : 0.0, r.errors);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  int messageBytes = argc > 3 ? std::atoi(argv[3]) : 100;
  bool spoolOn = argc > 4 ? std::string(argv[4]) != "off" : true;
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  const char* agentEnv = std::getenv("INTAKE_BENCH_AGENT");
  const std::string agentBinary = agentEnv && *agentEnv ? agentEnv : QCLA_AGENT_BINARY;
  const char* runEnv = std::getenv("INTAKE_BENCH_RUN");
  const std::string run = runEnv && *runEnv ? "," + std::string(runEnv) + "," : ",bare,inproc,agent,";
  auto runs = [&](const char* name) { return run.find("," + std::string(name) + ",") != std::string::npos; };

  char work[] = "/tmp/intake-bench-XXXXXX";
  if (mkdtemp(work) == nullptr) return 1;
  const std::string dir = work;
  const std::string scriptPath = dir + "/post.lua";
  {
    std::ofstream script(scriptPath);
    script << "wrk.method = \"POST\"\n"
           << "wrk.body = \"streamUuid=bench-stream&message=\" .. string.rep(\"x\", " << messageBytes << ")\n"
           << "wrk.headers[\"Content-Type\"] = \"application/x-www-form-urlencoded\"\n"
           << "local threads = {}\n"
           << "function setup(thread) table.insert(threads, thread) end\n"
           << "function init(args) accepted = 0; refused = 0 end\n"
           << "function response(status, headers, body)\n"
           << "  if string.find(body, '\"success\":true', 1, true) then accepted = accepted + 1\n"
           << "  else refused = refused + 1 end\n"
           << "end\n"
           << "function done(summary, latency, requests)\n"
           << "  local a, r = 0, 0\n"
           << "  for _, t in ipairs(threads) do a = a + t:get(\"accepted\"); r = r + t:get(\"refused\") end\n"
           << "  io.write(string.format(\"accepted %d refused %d\\n\", a, r))\n"
           << "end\n";
  }

  // 1. Baseline.
  WrkResult base;
  double baseCpu = 0;
  if (runs("bare")) {
    BareResponder bare;
    double cpu0 = CpuSeconds();
    base = RunWrk(bare.port(), seconds, connections, scriptPath);
    baseCpu = CpuSeconds() - cpu0;
  }

  // 2. The endpoint in this process.
  WrkResult inproc;
  double inprocCpu = 0;
  std::atomic<long> arrived{0};
  qcla::spool::SpoolStats spoolStats;
  if (runs("inproc")) {
    qcla::OutboundQueue queue;
    std::unique_ptr<qcla::spool::Spool> spool;
    std::unique_ptr<qcla::spool::SpooledQueue> spooled;
    if (spoolOn) {
      auto opened = qcla::spool::Spool::Open({dir + "/inproc-spool"});
      if (!opened) {
        std::fprintf(stderr, "cannot open the spool: %s\n", opened.error().message().c_str());
        return 1;
      }
      spool = std::move(*opened);
      spooled = std::make_unique<qcla::spool::SpooledQueue>(*spool, queue.maxBytes());
    }
    std::atomic<bool> draining{true};
    auto drainOnce = [&] {
      if (spooled) {
        auto taken = spooled->Take(qcla::OutboundQueue::kBlockRecords * 20);
        if (!taken) return false;
        arrived += static_cast<long>(taken->records.size());
        spooled->Delivered(*taken);
        return !taken->records.empty();
      }
      size_t bytes = 0;
      bool any = false;
      for (const qcla::RecordBlock& block : queue.TakeBlocks()) {
        for (const auto& r : block) bytes += r.ByteSize();
        arrived += static_cast<long>(block.size());
        any = true;
      }
      queue.Release(bytes);
      return any;
    };
    std::thread drain([&] {
      auto nextSync = std::chrono::steady_clock::now() + 1s;
      while (draining.load()) {
        drainOnce();
        if (spool && std::chrono::steady_clock::now() >= nextSync) {
          (void)spool->Sync();
          nextSync += 1s;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    qcla::RecordSink& sink = spooled ? static_cast<qcla::RecordSink&>(*spooled) : queue;
    qcla::intake::IntakeOptions options;
    options.listenAddress = "127.0.0.1:0";
    qcla::intake::IntakeServer server(sink, {"i-bench", "bench-host"}, options);
    if (!server.Start().ok()) {
      std::fprintf(stderr, "cannot start the endpoint\n");
      return 1;
    }
    double cpu0 = CpuSeconds();
    inproc = RunWrk(server.port(), seconds, connections, scriptPath);
    inprocCpu = CpuSeconds() - cpu0;
    server.Stop();
    draining = false;
    drain.join();
    while (drainOnce()) {
    }
    if (spool) {
      (void)spool->Close();
      spoolStats = spool->stats();
    }
  }

  // 3. The agent binary, delivering to the local receiver.
  WrkResult viaAgent;
  double agentCpu = 0;
  long agentRss = 0, received = -1;
  int agentExit = 0;
  if (runs("agent")) {
    pid_t receiver = Spawn({QCLA_RECEIVER_BINARY, "--port", "0", "--quiet"}, dir + "/receiver.out",
                           dir + "/receiver.out.err");
    std::string receiverPort = WaitForMatch(dir + "/receiver.out", R"(listening on 127\.0\.0\.1:(\d+))");
    int agentPort = FreeLoopbackPort();
    {
      std::ofstream config(dir + "/config.yml");
      config << "quv_cloud_log_url: http://127.0.0.1:" << receiverPort << "\napi_key: bench-key\n"
             << "no_detach: true\nlog_levels: \"<root>=INFO\"\nhostname: bench-host\n"
             << "listen_address: 127.0.0.1:" << agentPort << "\n";
      // Empty turns the spool off (rather than the default directory).
      config << "metrics_address: 127.0.0.1:" << FreeLoopbackPort() << "\n"
             << "data_directory: \"" << (spoolOn ? dir + "/spool" : "") << "\"\n";
    }
    pid_t agent = Spawn({agentBinary, "--configfile", dir + "/config.yml"}, dir + "/agent.out",
                        dir + "/agent.out.err");
    if (receiverPort.empty() || WaitForMatch(dir + "/agent.out.err", "Listening on port").empty()) {
      std::fprintf(stderr, "the agent did not start:\n%s\n", ReadAll(dir + "/agent.out.err").c_str());
      return 1;
    }
    double agentCpu0 = ProcCpu(agent);
    viaAgent = RunWrk(agentPort, seconds, connections, scriptPath);
    agentCpu = ProcCpu(agent) - agentCpu0;
    agentRss = StatusKb("VmHWM:", agent);
    kill(agent, SIGTERM);  // the final delivery sends what is still queued
    agentExit = WaitExit(agent);
    std::string stats = RunCommand("curl -s http://127.0.0.1:" + receiverPort + "/stats");
    kill(receiver, SIGTERM);
    WaitExit(receiver);
    std::smatch m;
    if (std::regex_search(stats, m, std::regex(R"("records":(\d+))"))) received = std::stol(m[1]);
  }
  RunCommand("rm -rf " + dir);

  if ((runs("inproc") && inproc.requests == 0) || (runs("agent") && viaAgent.requests == 0)) {
    std::fprintf(stderr, "wrk produced no figures:\n%s\n%s\n", inproc.raw.c_str(), viaAgent.raw.c_str());
    return 1;
  }
  // wrk does not count the answers still in flight when it stops, so up to
  // one more record per connection may have been accepted.
  bool inprocAll = !runs("inproc") || (arrived >= inproc.accepted && arrived <= inproc.accepted + connections);
  bool agentAll = !runs("agent") || (received >= viaAgent.accepted && received <= viaAgent.accepted + connections);
  std::printf("intake endpoint: wrk -t%d -c%d -d%ds, form posts with a %d-byte message, spool %s\n",
              std::min(2, connections), connections, seconds, messageBytes, spoolOn ? "on" : "off");
  std::printf("%-22s %12s %10s %10s %14s %10s\n", "", "requests/s", "p50", "p99", "CPU us/request", "errors");
  if (runs("bare")) PrintRow("bare responder", base, baseCpu);
  if (runs("inproc")) PrintRow("endpoint in-process", inproc, inprocCpu);
  if (runs("agent")) PrintRow("agent + receiver", viaAgent, agentCpu);
  if (runs("inproc")) {
    std::printf("in-process: peak RSS %.1f MB (whole bench process), accepted %ld, refused %ld, records taken "
                "from the queue %ld: %s\n",
                StatusKb("VmHWM:") / 1024.0, inproc.accepted, inproc.refused, arrived.load(),
                inprocAll ? "all arrived" : "MISSING");
  }
  if (runs("inproc") && spoolOn && arrived > 0) {
    std::printf("in-process spool: %.1f disk bytes per record, %.1f writes and %.2f fsyncs per second\n",
                static_cast<double>(spoolStats.bytesWritten) / static_cast<double>(arrived.load()),
                static_cast<double>(spoolStats.writes) / seconds,
                static_cast<double>(spoolStats.syncs) / seconds);
  }
  if (runs("agent")) {
    std::printf("agent: peak RSS %.1f MB, accepted %ld, refused (queue full) %ld, received %ld, exit %d: %s\n",
                agentRss / 1024.0, viaAgent.accepted, viaAgent.refused, received, agentExit,
                agentAll ? "every accepted message arrived" : "MISSING");
  }
  return inprocAll && agentAll ? 0 : 1;
}
