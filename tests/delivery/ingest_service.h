// Test fixtures for the delivery loop: a scripted ingest service that
// decodes every batch it receives, and a capture of the agent's log lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <set>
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
  // The n-th request (from 0) waits, once it came, until released.
  void HoldRequest(int n) {
    std::lock_guard lock(mu_);
    heldRequests_.insert(n);
  }
  void ReleaseRequest(int n) {
    std::lock_guard lock(mu_);
    heldRequests_.erase(n);
    cv_.notify_all();
  }
  // Decides the status of the n-th request from its messages instead of
  // statusFor; called without the service's lock, so it may wait.
  using Answer = std::function<int(int n, const std::vector<std::string>& messages)>;
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answerFor_ = std::move(answer);
  }
  // Every answer comes this late (the service is far away).
  void SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }
  // Requests wait until `together` are being answered at once (then every
  // one that came so far is answered), or until `limit` passed: with a
  // window of `together` requests on their way, they are all seen at once
  // however slowly the client sends them.
  void SetBarrier(size_t together, std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    together_ = together;
    barrierLimit_ = limit;
  }
  // The most requests being answered at once.
  size_t mostActive() {
    std::lock_guard lock(mu_);
    return mostActive_;
  }
  // Each request in arrival order: its first message and how many
  // requests were being answered when it came, itself included.
  struct Arrival {
    std::string first;
    size_t active;
  };
  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  size_t openConnections() { return server_.openConnections(); }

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
    mostActive_ = std::max(mostActive_, ++active_);
    arrivals_.push_back(Arrival{batch.messages.empty() ? "" : batch.messages.front(), active_});
    cv_.wait_for(lock, delay_, [] { return false; });
    if (together_ > 0) {
      if (active_ >= together_) {
        releasedBefore_ = started_;
        cv_.notify_all();
      }
      cv_.wait_for(lock, barrierLimit_, [&] { return size_t(n) < releasedBefore_; });
    }
    cv_.wait(lock, [&] { return !held_ && !heldRequests_.contains(n); });
    if (answerFor_) {
      Answer answer = answerFor_;
      lock.unlock();
      batch.status = answer(n, batch.messages);
      lock.lock();
    } else {
      batch.status = statusFor_ ? statusFor_(n) : 200;
    }
    --active_;
    batches_.push_back(batch);
    CannedReply reply{batch.status, "{}", {}};
    reply.keepAlive = policy == Connection::kKeep;
    reply.closeAfter = policy == Connection::kCloseAfter;
    return reply;
  }

  std::function<int(int)> statusFor_;
  Answer answerFor_;
  std::function<Connection(int)> connectionFor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::set<int> heldRequests_;
  std::chrono::milliseconds delay_{0};
  size_t together_ = 0;
  std::chrono::milliseconds barrierLimit_{0};
  size_t releasedBefore_ = 0;  // requests numbered below it passed the barrier
  size_t started_ = 0;
  size_t active_ = 0;
  size_t mostActive_ = 0;
  std::vector<Arrival> arrivals_;
  std::vector<Batch> batches_;
  HttpTestServer server_;  // last: stops before the state it uses goes away
};


}  // namespace qcla::testing
