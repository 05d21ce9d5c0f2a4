#include "delivery/request_pool.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "core/check.h"
#include "delivery/batch_encoder.h"
#include "logging/logger.h"
#include "logging/thread_guard.h"

namespace qcla::delivery {

namespace {

bool WorthRetrying(long status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

struct RequestPool::Worker {
  std::condition_variable_any cv;
  // Guarded by the pool's mu_: the request given to this worker; whether
  // RunHere uses its client now; when its client last ended a request.
  std::optional<std::pair<uint64_t, std::span<const LogMessage>>> job;
  bool lent = false;
  std::chrono::steady_clock::time_point lastUsed;
  // Used by whoever runs its request: the worker's thread, or RunHere's
  // caller while lent (the thread then leaves them alone).
  std::unique_ptr<ServiceClient> client;
  BatchEncoder encoder;
  std::jthread thread;  // last: it ends before the rest goes
};

RequestPool::RequestPool(size_t connections, std::chrono::milliseconds idleClose,
                         ServiceClientOptions client, IngestTarget target,
                         metrics::Metrics* metrics)
    : max_(connections),
      idleClose_(idleClose),
      client_(std::move(client)),
      target_(std::move(target)),
      metrics_(metrics) {
  QCLA_DCHECK(connections >= 1);
}

RequestPool::~RequestPool() {
  // Each thread finishes the request it has, then sees the stop.
  for (auto& w : workers_) w->thread.request_stop();
  workers_.clear();
}

RequestPool::Worker& RequestPool::TakeIdle() {
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    return *w;
  }
  auto made = std::make_unique<Worker>();
  Worker* w = made.get();
  w->thread = std::jthread([this, w](std::stop_token stop) { Run(*w, stop); });
  workers_.push_back(std::move(made));
  return *w;
}

void RequestPool::BackToIdle(Worker& w) {
  w.lastUsed = std::chrono::steady_clock::now();
  idle_.push_back(&w);  // most recently used last: it takes the next request
  --onTheirWay_;
}

void RequestPool::Submit(uint64_t id, std::span<const LogMessage> batch) {
  std::lock_guard lock(mu_);
  QCLA_DCHECK(onTheirWay_ < max_);
  Worker& w = TakeIdle();
  w.job.emplace(id, batch);
  ++onTheirWay_;
  w.cv.notify_one();
}

RequestPool::Done RequestPool::RunHere(uint64_t id, std::span<const LogMessage> batch) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    QCLA_DCHECK(onTheirWay_ < max_);
    w = &TakeIdle();
    w->lent = true;
    ++onTheirWay_;
  }
  BatchOutcome result = PostGuarded(*w, batch);
  std::lock_guard lock(mu_);
  w->lent = false;
  BackToIdle(*w);
  return Done{id, result};
}

RequestPool::Done RequestPool::WaitOne() {
  std::unique_lock lock(mu_);
  QCLA_DCHECK(onTheirWay_ > 0 || !done_.empty());  // else no request could ever end
  doneCv_.wait(lock, [&] { return !done_.empty(); });
  Done d = done_.front();
  done_.pop_front();
  return d;
}

size_t RequestPool::onTheirWay() const {
  std::lock_guard lock(mu_);
  return onTheirWay_;
}

void RequestPool::Run(Worker& w, std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto given = [&] { return w.job.has_value(); };
    if (!given()) {
      if (stop.stop_requested()) return;
      auto now = std::chrono::steady_clock::now();
      // Lent, or without a connection: nothing to close now, but RunHere
      // may leave one here without waking the thread (a wake-up per
      // request would cost what running it here saves), so look again
      // within idleClose_.
      bool idleClient = !w.lent && w.client;  // the client is read only when not lent
      auto closeAt = idleClient ? w.lastUsed + idleClose_ : now + idleClose_;
      if (now < closeAt) {
        w.cv.wait_until(lock, stop, closeAt, given);
        continue;
      }
      // Idle for idleClose_: the connection goes; the next request opens one.
      std::unique_ptr<ServiceClient> idle = std::move(w.client);
      lock.unlock();
      idle.reset();
      lock.lock();
      continue;
    }
    auto [id, batch] = *w.job;
    lock.unlock();
    BatchOutcome result = PostGuarded(w, batch);
    lock.lock();
    w.job.reset();
    BackToIdle(w);
    done_.push_back(Done{id, result});
    doneCv_.notify_one();
  }
}

RequestPool::BatchOutcome RequestPool::PostGuarded(Worker& w, std::span<const LogMessage> batch) {
  BatchOutcome result = BatchOutcome::kKept;
  // An exception (an allocation for a huge body, say) loses nothing: the
  // batch is kept for a retry, on a fresh connection.
  if (!RunGuarded("An ingest request", "its batch is sent again",
                  [&] { result = Post(w, batch); })) {
    w.client.reset();
  }
  return result;
}

RequestPool::BatchOutcome RequestPool::Post(Worker& w, std::span<const LogMessage> batch) {
  metrics::Metrics* m = metrics_;
  if (!w.client) {
    auto created = ServiceClient::Create(client_);
    if (!created) {
      std::string line = fmt::format("An error occured: {}", created.error().message());
      LOG_CRITICAL("{}", line);
      if (m) m->RequestFailed(/*kept=*/true, batch.size(), std::move(line));
      return BatchOutcome::kKept;
    }
    w.client = std::move(*created);
  }
  std::string_view body = w.encoder.Encode(target_.apiKey, batch);
  if (m) {
    m->RequestBytes(body.size());
    m->RequestBegun();
  }
  auto start = std::chrono::steady_clock::now();
  auto reply = w.client->PostForm(target_.ingestUrl, body, /*readBody=*/false,
                                  /*closeConnection=*/false);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (m) m->RequestEnded(reply ? static_cast<int>(reply->status) : 0, seconds);
  if (!reply) {
    std::string line = fmt::format("An error occured: {}", reply.error().message());
    LOG_CRITICAL("{}", line);
    if (m) m->RequestFailed(/*kept=*/true, batch.size(), std::move(line));
    return BatchOutcome::kKept;
  }
  // Whatever answered a GET that a redirect made of the POST never saw
  // the batch: it is kept like one that failed in transport.
  if (!reply->bodyDropped.empty()) {
    std::string line = fmt::format("An error occured: {}", reply->bodyDropped);
    LOG_CRITICAL("{}", line);
    if (m) m->RequestFailed(/*kept=*/true, batch.size(), std::move(line));
    return BatchOutcome::kKept;
  }
  if (reply->status == 200) {
    LOG_INFO("Successfully posted payload ({} messages) to {}", batch.size(), target_.shownUrl);
    if (m) m->RequestOk(batch);
    return BatchOutcome::kDelivered;
  }
  std::string line = fmt::format("Request to {} was not successful, status code: {}",
                                 target_.shownUrl, reply->status);
  LOG_CRITICAL("{}", line);
  bool kept = WorthRetrying(reply->status);
  if (m) m->RequestFailed(kept, batch.size(), std::move(line));
  return kept ? BatchOutcome::kKept : BatchOutcome::kDropped;
}

}  // namespace qcla::delivery
