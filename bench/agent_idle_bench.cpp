// What the agent costs at rest, and how soon it reaches the service: for
// this build and, side by side in the same run, another build of the agent
// (say, the one before a change), measured against
//   http   the local receiver (tools/receiver), and
//   https  a TLS stand-in of the service in this program, trusted through
//          tls_ca_file (a test authority made with the openssl tool).
// Prints per binary and scheme the median time from start to the first
// connection check reaching the service (runs alternating between the
// binaries), and, 3 s after that check, the
// resident memory (RSS, and its private part) and the number of shared
// libraries mapped.
//
// Usage: agent_idle_bench [OTHER_AGENT [runs]]  (OTHER_AGENT also from
// QCLA_OTHER_AGENT; runs default 5)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"

namespace {

using namespace qcla::bench;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// Answers every request with a successful connection check reply and
// notes when the first check came. One thread, one connection at a time.
class Stand {
 public:
  explicit Stand(asio::ssl::context* tls) : tls_(tls), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~Stand() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  void Reset() { firstPing_ = Clock::time_point{}; pinged_ = false; }
  bool pinged() const { return pinged_; }
  Clock::time_point firstPing() const { return firstPing_; }

 private:
  void loop() {
    for (;;) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      if (tls_) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(s), *tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) serve(stream);
      } else {
        serve(s);
      }
    }
  }
  template <typename Stream>
  void serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    if (req.target().ends_with("/ping/") && !pinged_) {
      firstPing_ = Clock::now();
      pinged_ = true;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = R"({"success":true,"error_message":""})";
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  asio::ssl::context* tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<Clock::time_point> firstPing_{};
  std::atomic<bool> pinged_{false};
  std::thread thread_;
};

struct Idle {
  long rssKb = 0;
  long privateKb = 0;  // Private_Clean + Private_Dirty
  size_t libraries = 0;
};

Idle Measure(pid_t pid) {
  Idle idle;
  idle.rssKb = StatusKb("VmRSS:", pid);
  std::istringstream rollup(ReadAll(ProcPath(pid, "smaps_rollup")));
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Private_", 0) == 0) idle.privateKb += std::atol(line.c_str() + line.find(':') + 1);
  }
  std::set<std::string> libs;
  std::istringstream maps(ReadAll(ProcPath(pid, "maps")));
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  idle.libraries = libs.size();
  return idle;
}

int StartReceiver(const std::string& dir, pid_t& pid) {
  pid = Spawn({QCLA_RECEIVER_BINARY, "--port", "0", "--quiet"}, dir + "/receiver.out");
  int port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::sscanf(ReadAll(dir + "/receiver.out").c_str(), "listening on 127.0.0.1:%d", &port);
  }
  return port;
}

// Pings seen by the receiver, from its /stats.
long ReceiverPings(int port) {
  std::string cmd = "curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/stats";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[512] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string s(buf, n);
  size_t at = s.find("\"pings\":");
  return at == std::string::npos ? 0 : std::atol(s.c_str() + at + 8);
}

pid_t StartAgent(const std::string& binary, const std::string& dir, const std::string& url,
                 const std::string& caFile) {
  std::string yaml = "quv_cloud_log_url: " + url + "\napi_key: bench-key\nno_detach: true\n" +
                     "listen_address: 127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "\n" +
                     "data_directory: " + dir + "/spool\n";
  if (!caFile.empty()) yaml += "tls_ca_file: " + caFile + "\n";
  std::ofstream(dir + "/config.yml") << yaml;
  return Spawn({binary, "--configfile", dir + "/config.yml"}, dir + "/agent.out");
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Start-up in ms to the first connection check at `stand`; -1 if none came.
double StartUp(const std::string& binary, const std::string& dir, Stand& stand,
               const std::string& url, const std::string& caFile) {
  stand.Reset();
  auto t0 = Clock::now();
  pid_t agent = StartAgent(binary, dir, url, caFile);
  while (!stand.pinged() && Clock::now() - t0 < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double ms = stand.pinged()
                  ? std::chrono::duration<double, std::milli>(stand.firstPing() - t0).count()
                  : -1;
  Stop(agent);
  return ms;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Row(const std::string& binary, const char* scheme, double startMs, const Idle& idle) {
  std::printf("%-10s %-6s %12.1f %10.1f %12.1f %6zu\n", binary.c_str(), scheme, startMs,
              idle.rssKb / 1024.0, idle.privateKb / 1024.0, idle.libraries);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* otherEnv = getenv("QCLA_OTHER_AGENT");
  std::string other = argc > 1 ? argv[1] : (otherEnv ? otherEnv : "");
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/idle_bench_XXXXXX";
  std::vector<char> dirBuf(pattern.begin(), pattern.end());
  dirBuf.push_back('\0');
  if (!mkdtemp(dirBuf.data())) return 1;
  std::string dir = dirBuf.data();

  std::string make =
      "cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
      " -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem && openssl req -newkey ec"
      " -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout server.key"
      " -out server.csr && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509"
      " -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
      " -out server.pem";
  if (std::system(("(" + make + ") >'" + dir + "/openssl.log' 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make the test authority\n");
    return 1;
  }
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(dir + "/server.pem");
  tls.use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
  Stand plain(nullptr);
  Stand secure(&tls);
  std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.port());
  std::string secureUrl = "https://127.0.0.1:" + std::to_string(secure.port());

  std::vector<std::pair<std::string, std::string>> binaries = {{"this", QCLA_AGENT_BINARY}};
  if (!other.empty()) binaries.emplace_back("other", other);
  // Start-up runs alternate between the binaries, so that whatever else
  // the machine does weighs on both alike.
  std::vector<std::vector<double>> httpStarts(binaries.size()), httpsStarts(binaries.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t b = 0; b < binaries.size(); ++b) {
      httpStarts[b].push_back(StartUp(binaries[b].second, dir, plain, plainUrl, ""));
      httpsStarts[b].push_back(StartUp(binaries[b].second, dir, secure, secureUrl, dir + "/ca.pem"));
    }
  }
  std::printf("%-10s %-6s %12s %10s %12s %6s\n", "agent", "scheme", "start ms", "idle MB",
              "private MB", "libs");
  for (size_t b = 0; b < binaries.size(); ++b) {
    const auto& [name, binary] = binaries[b];
    // http: the local receiver for the idle figure, the stand for the start.
    double httpStart = Median(httpStarts[b]);
    pid_t receiver = 0;
    int port = StartReceiver(dir, receiver);
    pid_t agent = StartAgent(binary, dir, "http://127.0.0.1:" + std::to_string(port), "");
    auto t0 = Clock::now();
    while (ReceiverPings(port) == 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Idle httpIdle = Measure(agent);
    Stop(agent);
    Stop(receiver);
    Row(name, "http", httpStart, httpIdle);

    double httpsStart = Median(httpsStarts[b]);
    secure.Reset();
    agent = StartAgent(binary, dir, secureUrl, dir + "/ca.pem");
    t0 = Clock::now();
    while (!secure.pinged() && Clock::now() - t0 < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Idle httpsIdle = Measure(agent);
    Stop(agent);
    Row(name, "https", httpsStart, httpsIdle);
  }
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str());
}
