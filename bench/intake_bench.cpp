// Load run of the HTTP intake endpoint: wrk posts form bodies over
// loopback while an in-process drain plays the delivery loop (it takes the
// queue and counts the records). Prints requests/s, p50/p99 latency, the
// endpoint process's CPU microseconds per request, peak RSS, and whether
// every accepted message arrived in the queue.
//
// Usage: intake_bench [seconds=30] [connections=16] [message bytes=100]
//
// Baseline in the same run: the same wrk load against a bare loopback
// responder that reads each request's header and body by Content-Length
// and writes a fixed reply, without parsing, form decoding or queueing:
// the cost of the loopback and the load generator alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "core/outbound_queue.h"
#include "sources/intake_server.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct WrkResult {
  double requestsPerSecond = 0;
  long requests = 0;
  std::string p50, p99;
  long errors = 0;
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
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  int messageBytes = argc > 3 ? std::atoi(argv[3]) : 100;

  char scriptPath[] = "/tmp/intake-bench-XXXXXX.lua";
  int fd = mkstemps(scriptPath, 4);
  if (fd < 0) return 1;
  close(fd);
  {
    std::ofstream script(scriptPath);
    script << "wrk.method = \"POST\"\n"
           << "wrk.body = \"streamUuid=bench-stream&message=\" .. string.rep(\"x\", " << messageBytes << ")\n"
           << "wrk.headers[\"Content-Type\"] = \"application/x-www-form-urlencoded\"\n";
  }

  // Baseline first, so that its RSS does not hide the endpoint's.
  WrkResult base;
  double baseCpu = 0;
  {
    BareResponder bare;
    double cpu0 = CpuSeconds();
    base = RunWrk(bare.port(), seconds, connections, scriptPath);
    baseCpu = CpuSeconds() - cpu0;
  }

  qcla::OutboundQueue queue;
  std::atomic<bool> draining{true};
  std::atomic<long> arrived{0};
  std::thread drain([&] {
    while (draining.load()) {
      auto records = queue.TakeAll();
      size_t bytes = 0;
      for (const auto& r : records) bytes += r.ByteSize();
      arrived += static_cast<long>(records.size());
      queue.Release(bytes);
      std::this_thread::sleep_for(20ms);
    }
  });
  qcla::intake::IntakeOptions options;
  options.listenAddress = "127.0.0.1:0";
  qcla::intake::IntakeServer server(queue, {"i-bench", "bench-host"}, options);
  if (!server.Start().ok()) {
    std::fprintf(stderr, "cannot start the endpoint\n");
    return 1;
  }
  double cpu0 = CpuSeconds();
  WrkResult run = RunWrk(server.port(), seconds, connections, scriptPath);
  double cpu = CpuSeconds() - cpu0;
  server.Stop();
  draining = false;
  drain.join();
  {
    auto rest = queue.TakeAll();
    arrived += static_cast<long>(rest.size());
  }
  std::remove(scriptPath);

  if (run.requests == 0) {
    std::fprintf(stderr, "wrk produced no figures:\n%s\n", run.raw.c_str());
    return 1;
  }
  // wrk does not count requests still in flight when it stops, so the
  // queue may hold up to one more per connection.
  bool allArrived = arrived >= run.requests && arrived <= run.requests + connections;
  std::printf("intake endpoint: wrk -t2 -c%d -d%ds, form body of %d-byte message\n", connections, seconds,
              messageBytes);
  std::printf("%-22s %12s %10s %10s %14s %10s\n", "", "requests/s", "p50", "p99", "CPU us/request", "errors");
  std::printf("%-22s %12.0f %10s %10s %14.2f %10ld\n", "bare responder", base.requestsPerSecond,
              base.p50.c_str(), base.p99.c_str(), base.requests ? baseCpu * 1e6 / base.requests : 0.0,
              base.errors);
  std::printf("%-22s %12.0f %10s %10s %14.2f %10ld\n", "intake endpoint", run.requestsPerSecond, run.p50.c_str(),
              run.p99.c_str(), cpu * 1e6 / run.requests, run.errors);
  std::printf("peak RSS of the process: %.1f MB\n", PeakRssKb() / 1024.0);
  std::printf("requests answered by wrk: %ld, records in the queue: %ld, every accepted message arrived: %s\n",
              run.requests, arrived.load(), allArrived ? "yes" : "NO");
  return allArrived ? 0 : 1;
}
