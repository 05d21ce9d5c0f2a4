// Test fixtures for the delivery loop: a scripted ingest service that
// decodes every batch it receives, and a capture of the agent's log lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/form_decode.h"
#include "delivery/http_test_server.h"
#include "logging/logger.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace qcla::testing {

class IngestService {
 public:
  struct Batch {
    int status;
    std::vector<std::string> messages;
  };

  // `statusFor(n)` answers the n-th request (from 0); 200 when empty.
  explicit IngestService(std::function<int(int)> statusFor = {}, int port = 0)
      : statusFor_(std::move(statusFor)),
        server_([this](const SeenRequest& r) { return answer(r); }, std::nullopt, port) {}

  std::string url() const { return server_.url(); }

  // What becomes of the connection of the n-th request (from 0): by
  // default it is closed after the answer.
  enum class Connection { kClose, kKeep, kCloseAfter, kDrop };
  void SetConnections(std::function<Connection(int)> policy) {
    std::lock_guard lock(mu_);
    connectionFor_ = std::move(policy);
  }
  int connections() { return server_.connections(); }

  std::vector<Batch> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Messages of the batches answered 200, in arrival order.
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const Batch& b : batches()) {
      if (b.status == 200) out.insert(out.end(), b.messages.begin(), b.messages.end());
    }
    return out;
  }
  size_t requests() {
    std::lock_guard lock(mu_);
    return started_;
  }

  // While held, requests wait before they are answered.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  CannedReply answer(const SeenRequest& r) {
    Connection policy = Connection::kClose;
    {
      std::lock_guard lock(mu_);
      if (connectionFor_) policy = connectionFor_(static_cast<int>(started_));
      if (policy == Connection::kDrop) {
        ++started_;
        CannedReply dropped;
        dropped.drop = true;
        return dropped;
      }
    }
    Batch batch{200, {}};
    for (const auto& [name, value] : DecodeForm(r.body)) {
      if (name != "messages") continue;
      boost::json::value parsed = boost::json::parse(value);
      for (const auto& v : parsed.as_array()) {
        batch.messages.emplace_back(v.as_object().at("message").as_string());
      }
    }
    std::unique_lock lock(mu_);
    int n = static_cast<int>(started_++);
    cv_.wait(lock, [&] { return !held_; });
    batch.status = statusFor_ ? statusFor_(n) : 200;
    batches_.push_back(batch);
    CannedReply reply{batch.status, "{}", {}};
    reply.keepAlive = policy == Connection::kKeep;
    reply.closeAfter = policy == Connection::kCloseAfter;
    return reply;
  }

  std::function<int(int)> statusFor_;
  std::function<Connection(int)> connectionFor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t started_ = 0;
  std::vector<Batch> batches_;
  HttpTestServer server_;  // last: stops before the state it uses goes away
};


}  // namespace qcla::testing
