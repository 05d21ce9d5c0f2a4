// The HTTP intake endpoint: other programs post a form with "streamUuid"
// and "message"; each accepted message becomes one record in the outbound
// queue, and every handled request is answered with status 200 and a small
// JSON object that says whether the message was taken.
//
// The endpoint runs one Asio io_context on a thread of its own. It never
// blocks on the queue: when the queue is full the request is refused.
// Reading a request (and writing its reply) has a time limit, and the
// number of open connections is capped; past the cap, new connections wait
// in the listen backlog until one closes. The form bodies, read buffers
// and request heads of all connections together are bounded by one
// budget, and what of one request is not body (header, chunk lines,
// trailers) by 64 KiB.
//
// Thread-safety: Start and Stop are called from one thread (the server's).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/outbound_queue.h"
#include "core/source.h"
#include "sources/intake/intake_handler.h"

namespace qcla::intake {

struct IntakeOptions {
  std::string listenAddress = "127.0.0.1:8181";  // "host:port"; port 0 picks a free one
  std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
  size_t maxConnections = 1024;
  // Bytes that all connections may hold together in form bodies, read
  // buffers and request heads; a request that would pass it is refused
  // with a "busy" reply and the connection closed.
  size_t bufferBudget = 64 << 20;
  // Told the error text of every reply (empty: the message was queued),
  // on the endpoint's thread.
  std::function<void(std::string_view errorText)> onReply;
};

class IntakeServer final : public Source {
 public:
  IntakeServer(RecordSink& sink, RecordOrigin origin, IntakeOptions options);
  ~IntakeServer() override;  // stops the endpoint if it runs
  IntakeServer(const IntakeServer&) = delete;
  IntakeServer& operator=(const IntakeServer&) = delete;

  // Binds the listen address, logs the INFO line with the bound port and
  // starts serving. Returns the error when the address cannot be resolved
  // or bound; nothing runs then.
  // REQUIRES: called at most once.
  Status Start();

  // The bound port; 0 before a successful Start.
  int port() const;

  // Closes the listening socket and every connection and joins the thread.
  void Stop() override;
  void Heartbeats(std::vector<LoopHeartbeat>& out) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the endpoint for the agent: the listen address from the
// configuration, records stamped with its instance id and host name. When
// the address cannot be bound the failure is logged at CRITICAL, the rest
// of the agent runs on without the endpoint, and the result is null.
std::unique_ptr<Source> serveIntakeEndpoint(const Config& config, RecordSink& sink,
                                            std::function<void(std::string_view)> onReply = {});

}  // namespace qcla::intake
