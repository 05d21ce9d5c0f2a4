// The rig of the fault tests: the real agent binary between a writer of
// numbered records and the local receiver, with a proxy in front of the
// receiver that can misbehave on command, and the bookkeeping of which
// records were sent, lost and duplicated.
//
//   writer ──► agent (intake endpoint / followed file) ──► FaultProxy ──► receiver
//
// Everything listens on 127.0.0.1. Thread-safety: FaultProxy's mode may be
// changed from any thread; the rest is used from the test's thread.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace qcla::testing::fault {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One HTTP exchange over a fresh connection with "Connection: close".
// Returns the status (0 when no answer came) and the body.
struct Answer {
  int status = 0;
  std::string body;
};

inline Answer Exchange(int port, http::verb verb, const std::string& target, std::string body,
                       std::string_view contentType = "application/x-www-form-urlencoded") {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port)),
                 ec);
  if (ec) return {};
  timeval limit{20, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::connection, "close");
  if (verb == http::verb::post) req.set(http::field::content_type, contentType);
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1024 * 1024 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// The local receiver as a child process on a free port.
class Receiver {
 public:
  explicit Receiver(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {QCLA_RECEIVER_BINARY, "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Subprocess>(argv);
    WaitFor([&] { return proc->Stdout().find('\n') != std::string::npos; });
    std::string first = proc->Stdout();
    std::sscanf(first.c_str(), "listening on 127.0.0.1:%d", &port_);
  }
  int port() const { return port_; }

  // The "message" of every record received so far, in arrival order.
  std::vector<std::string> Messages() const {
    Answer a = Exchange(port_, http::verb::get, "/records", "");
    std::vector<std::string> out;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(a.body, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& r : v.as_array()) {
      const boost::json::value* m = r.is_object() ? r.as_object().if_contains("message") : nullptr;
      out.emplace_back(m != nullptr && m->is_string() ? std::string(m->as_string()) : "");
    }
    return out;
  }

 private:
  std::unique_ptr<Subprocess> proc;
  int port_ = 0;
};

// A TCP front for the receiver that reads each request and then, by its
// mode at that moment, forwards it, answers 500, closes the connection
// after the request head (mid-request), holds the connection without ever
// answering, or forwards it and closes the connection instead of passing
// the answer on (the service stored the batch, the agent cannot know).
// kDown resets every open and every new connection at once, as a host whose
// service is gone does. (It keeps listening: a port given up cannot
// always be taken back at once.)
class FaultProxy {
 public:
  enum class Mode { kPass, kDown, kStatus500, kCut, kSilent, kLoseAnswer };

  explicit FaultProxy(int upstreamPort) : upstream(upstreamPort), port_(FreePort()) {
    listen();
    acceptor = std::thread([this] { acceptLoop(); });
  }
  ~FaultProxy() {
    stopping = true;
    acceptor.join();
    closeAll();
    for (auto& t : handlers) t.join();
    if (listenFd >= 0) close(listenFd);
  }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void Set(Mode m) {
    std::lock_guard lock(mu);
    mode = m;
    if (m == Mode::kDown) closeAllLocked();
  }
  // Ingest requests that reached the proxy while it misbehaved.
  int faulted() const { return faulted_; }

 private:
  void listen() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ADD_FAILURE() << "the proxy cannot listen on " << port_ << ": " << std::strerror(errno);
    }
    listenFd = fd;
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu);
      if (mode == Mode::kDown) {
        linger reset{1, 0};  // close with RST
        setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(c);
        continue;
      }
      open.insert(c);
      handlers.emplace_back([this, c] { serve(c); });
    }
  }

  void closeAll() {
    std::lock_guard lock(mu);
    closeAllLocked();
  }
  void closeAllLocked() {
    for (int fd : open) shutdown(fd, SHUT_RDWR);
  }

  Mode currentMode() {
    std::lock_guard lock(mu);
    return mode;
  }

  void serve(int fd) {
    asio::io_context io;
    tcp::socket client(io, tcp::v4(), fd);
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1024 * 1024 * 1024);
      http::read_header(client, buffer, parser, ec);
      if (ec) break;
      Mode m = currentMode();
      if (m == Mode::kDown) break;
      bool ingest = parser.get().target().ends_with("/ingest/");
      if (ingest && m != Mode::kPass) ++faulted_;
      if (ingest && m == Mode::kCut) break;
      if (ingest && m == Mode::kSilent) {
        while (!stopping && currentMode() == Mode::kSilent) std::this_thread::sleep_for(20ms);
        break;
      }
      http::read(client, buffer, parser, ec);
      if (ec) break;
      auto req = parser.release();
      http::response<http::string_body> res;
      if (ingest && m == Mode::kStatus500) {
        res = http::response<http::string_body>{http::status::internal_server_error, 11};
        res.body() = "failing on purpose\n";
      } else {
        Answer a = Exchange(upstream, req.method(), std::string(req.target()), req.body(),
                            req[http::field::content_type]);
        if (a.status == 0 || (ingest && m == Mode::kLoseAnswer)) break;
        res = http::response<http::string_body>{static_cast<http::status>(a.status), 11};
        res.body() = std::move(a.body);
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(client, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    std::lock_guard lock(mu);
    open.erase(fd);
    // `client` closes fd when it goes out of scope, after it left `open`.
  }

  const int upstream;
  const int port_;
  std::mutex mu;
  Mode mode = Mode::kPass;
  int listenFd = -1;
  std::set<int> open;
  std::vector<std::thread> handlers;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<int> faulted_{0};
};

// The agent binary with a YAML configuration written for the test.
class Agent {
 public:
  // `extraYaml` is appended to the configuration (files, max_queue_bytes).
  // The spool is dir/spool unless `extraYaml` names a data_directory: an
  // agent started again on the same `dir` finds what the last one kept.
  Agent(const TempDir& dir, const std::string& serviceUrl, const std::string& extraYaml = "",
        const std::map<std::string, std::string>& env = {},
        const std::string& logLevels = "<root>=INFO")
      : intakePort_(FreePort()) {
    std::string config = dir / "agent.yml";
    std::string spool = extraYaml.find("data_directory:") == std::string::npos
                            ? fmt::format("data_directory: \"{}\"\n", dir / "spool")
                            : "";
    WriteFile(config, fmt::format("quv_cloud_log_url: \"{}\"\n"
                                  "api_key: \"fault-key\"\n"
                                  "listen_address: \"127.0.0.1:{}\"\n"
                                  "awsinstanceid: \"i-fault\"\n"
                                  "{}{}",
                                  serviceUrl, intakePort_, spool, extraYaml));
    proc = std::make_unique<Subprocess>(std::vector<std::string>{
        QCLA_AGENT_BINARY, "--configfile", config, "--no-detach", "--log", logLevels}, env);
  }
  // Waits until the intake endpoint answers.
  bool WaitReady() {
    return WaitFor([&] {
      if (!proc->Running()) return true;
      return Exchange(intakePort_, http::verb::get, "/", "").status != 0;
    }, 20s) && proc->Running();
  }
  // Waits until the intake endpoint answers and the agent announced that it
  // follows `path` (it announces a file once it stands where it starts).
  bool WaitFollowing(const std::string& path) {
    return WaitReady() && WaitFor([&] {
      return proc->Stderr().find("Forwarding log file: " + path + "\n") != std::string::npos;
    });
  }
  int intakePort() const { return intakePort_; }
  Subprocess& process() { return *proc; }

  // Posts one record through the intake endpoint; true when it was accepted.
  bool Post(const std::string& message, const std::string& stream = "fault-stream") {
    return Accepted(Send(message, stream));
  }
  // The same, with the endpoint's answer.
  Answer Send(const std::string& message, const std::string& stream = "fault-stream") {
    return Exchange(intakePort_, http::verb::post, "/",
                    fmt::format("streamUuid={}&message={}", stream, message));
  }
  static bool Accepted(const Answer& a) {
    return a.status == 200 && a.body.find("\"success\":true") != std::string::npos;
  }

 private:
  int intakePort_;
  std::unique_ptr<Subprocess> proc;
};

// Records sent and what became of them.
struct Tally {
  long sent = 0;
  long received = 0;
  long lost = 0;
  long duplicated = 0;
};

// Compares the records the receiver got that start with `prefix` against
// the accepted ones.
inline Tally Count(const std::set<std::string>& accepted, const std::vector<std::string>& messages,
                   const std::string& prefix) {
  Tally t;
  t.sent = static_cast<long>(accepted.size());
  std::map<std::string, int> seen;
  for (const auto& m : messages) {
    if (m.starts_with(prefix)) ++seen[m];
  }
  for (const auto& [m, n] : seen) {
    t.received += n;
    t.duplicated += n - 1;
  }
  for (const auto& m : accepted) {
    if (!seen.contains(m)) ++t.lost;
  }
  return t;
}

// Count, and one line of figures for the test's output.
inline Tally Report(const std::string& scenario, const std::set<std::string>& accepted,
                    const std::vector<std::string>& messages, const std::string& prefix) {
  Tally t = Count(accepted, messages, prefix);
  std::printf("fault %-30s sent %6ld received %6ld lost %4ld duplicated %4ld\n",
              scenario.c_str(), t.sent, t.received, t.lost, t.duplicated);
  std::fflush(stdout);
  return t;
}

// Waits until every accepted record with `prefix` has arrived.
inline bool WaitDelivered(const Receiver& receiver, const std::set<std::string>& accepted,
                          const std::string& prefix, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Count(accepted, receiver.Messages(), prefix).lost == 0; }, timeout);
}

}  // namespace qcla::testing::fault
