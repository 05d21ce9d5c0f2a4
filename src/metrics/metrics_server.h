// MetricsServer: the small HTTP endpoint that serves GET /metrics and
// GET /health, on one Asio io_context and a thread of its own, so that a
// scrape never holds up a source or delivery.
//
// The same rules as the intake endpoint: it listens where it is told
// (loopback unless configured otherwise), reading a request and writing
// its reply have a time limit, and the number of open connections is
// capped (past it, new clients wait in the listen backlog). Anything but
// GET of a known path is answered 404 (unknown path) or 405 (known path,
// other method). Keep-alive works.
//
// Thread-safety: Start and Stop from one thread; the page and tick
// callbacks run on the endpoint's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qcla::metrics {

struct Page {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

struct MetricsServerOptions {
  std::string listenAddress;  // "host:port"; port 0 picks a free one
  std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
  size_t maxConnections = 16;
  // Runs on the endpoint's thread every tickPeriod while it serves.
  std::function<void()> onTick;
  std::chrono::milliseconds tickPeriod = std::chrono::seconds(1);
};

// The answer for one request: `render` is asked for a known path only.
Page Route(std::string_view method, std::string_view target,
           const std::function<Page(std::string_view path)>& render);

class MetricsServer {
 public:
  using Render = std::function<Page(std::string_view path)>;
  // Known paths: "/metrics" and "/health"; `render` answers them.
  MetricsServer(MetricsServerOptions options, Render render);
  ~MetricsServer();  // Stop
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds and starts serving; the error names the address and the reason.
  // REQUIRES: called at most once.
  Status Start();
  int port() const;
  // Closes the listener and every connection and joins the thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qcla::metrics
