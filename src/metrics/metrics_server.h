// MetricsServer: the small HTTP endpoint that serves GET /metrics and
// GET /health, on one Asio io_context and a thread of its own, so that a
// scrape never holds up a source or delivery.
//
// It listens where it is told (loopback unless configured otherwise),
// reading a request and writing its reply have a time limit, and the
// number of open connections is capped. Idle clients must never keep a
// scraper out: a connection that has sent no byte of a request for
// idleLimit is closed, and a new client that finds every place taken
// makes the connection idle longest give its place up (when none is
// idle, the new one waits in the listen backlog). Anything but GET or
// HEAD of a known path is answered 404 (unknown path) or 405 (known
// path, other method); HEAD answers as GET would, without the body.
// Keep-alive works.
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
#include "core/heartbeat.h"

namespace qcla::metrics {

struct Page {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

struct MetricsServerOptions {
  std::string listenAddress;  // "host:port"; port 0 picks a free one
  std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
  // How long a connection may wait for the first byte of a request.
  std::chrono::milliseconds idleLimit = std::chrono::seconds(5);
  size_t maxConnections = 64;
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
  // Beaten by the endpoint's loop while it gets to its handlers.
  const Heartbeat& heartbeat() const;
  // Closes the listener and every connection and joins the thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qcla::metrics
