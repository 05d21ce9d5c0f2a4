#include "delivery/delivery_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>

#include "logging/thread_guard.h"
#include "logging/logger.h"
#include "sys/thread_name.h"
#include "text/url_redact.h"

namespace qcla::delivery {

namespace {

bool WorthRetrying(long status) { return status == 429 || (status >= 500 && status <= 599); }

size_t Bytes(std::span<const LogMessage> batch) {
  size_t n = 0;
  for (const LogMessage& m : batch) n += m.ByteSize();
  return n;
}

}  // namespace

DeliveryLoop::DeliveryLoop(OutboundQueue& queue, std::string baseUrl, std::string apiKey,
                           DeliveryOptions options, spool::SpooledQueue* spooled)
    : queue_(queue),
      baseUrl_(std::move(baseUrl)),
      shownUrl_(text::StripUserinfo(baseUrl_)),
      ingestUrl_(fmt::format("{}/ingest/", baseUrl_)),
      apiKey_(std::move(apiKey)),
      options_(std::move(options)),
      spooled_(spooled) {}

DeliveryLoop::~DeliveryLoop() { Stop(); }

Status DeliveryLoop::Launch() {
  auto client = ServiceClient::Create(options_.client);
  if (!client) return client.error();
  client_ = std::move(*client);
  thread_ = std::jthread([this](std::stop_token stop) {
    sys::NameThisThread("qcla-delivery");
    guardedLoop(stop);
  });
  return {};
}

void DeliveryLoop::BeginStop() {
  if (thread_.joinable()) thread_.request_stop();
}

void DeliveryLoop::Stop() {
  if (!thread_.joinable()) return;
  sourcesDone_ = true;
  thread_.request_stop();
  thread_.join();
}

// Whatever throws in a flush (an allocation for a huge batch, say), the
// records already taken stay pending: the loop starts again after a
// back-off, or, once stopping, ends the stop as a failed request would.
void DeliveryLoop::guardedLoop(std::stop_token stop) {
  while (!RunGuarded("The delivery loop", "it starts again after a pause",
                     [&] { sendLogMessages(stop); })) {
    if (stop.stop_requested()) {
      giveUp();
      return;
    }
    auto backoff = nextBackoff();
    heartbeat_.Beat(backoff + kStepLimit);
    queue_.WaitForFlush(stop, std::chrono::steady_clock::now() + backoff, /*early=*/false);
  }
}

void DeliveryLoop::giveUp() {
  queue_.Finish();
  if (spooled_) spooled_->Finish();
  for (const RecordBlock& block : pending_) undelivered_ += block.size();
  pending_.clear();
}

void DeliveryLoop::sendLogMessages(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) {
      drain();
      return;
    }
    heartbeat_.Beat(kStepLimit);
    Outcome outcome = flush();
    auto now = std::chrono::steady_clock::now();
    if (outcome == Outcome::kRetryLater) {
      auto backoff = nextBackoff();
      heartbeat_.Beat(backoff + kStepLimit, now);
      queue_.WaitForFlush(stop, now + backoff, /*early=*/false);
    } else {
      backoff_ = std::chrono::milliseconds(0);
      heartbeat_.Beat(options_.period + kStepLimit, now);
      queue_.WaitForFlush(stop, now + options_.period, /*early=*/true);
    }
  }
}

// While the sources stop they may still wait for room: flush whenever one
// waits (or half the bound is queued), and once they have all stopped make
// the final flush. A failure ends it all: retrying could hold the stop for
// as long as the service is away.
void DeliveryLoop::drain() {
  constexpr auto kRecheck = std::chrono::milliseconds(50);
  bool failed = false;
  for (;;) {
    bool last = sourcesDone_;
    if (flush() == Outcome::kRetryLater) {
      failed = true;
      break;
    }
    if (last) break;
    queue_.WaitForFlush(std::stop_token(), std::chrono::steady_clock::now() + kRecheck,
                        /*early=*/true);
  }
  if (failed) {
    giveUp();
  } else {
    queue_.Finish();
    if (spooled_) spooled_->Finish();
  }
}

std::chrono::milliseconds DeliveryLoop::nextBackoff() {
  backoff_ = backoff_.count() == 0 ? options_.backoffInitial
                                   : std::min(backoff_ * 2, options_.backoffMax);
  // Spread agents that failed together so they do not come back together.
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(backoff_.count()) * jitter(random_)));
}

bool DeliveryLoop::post(std::span<const LogMessage> batch) {
  heartbeat_.Beat(kStepLimit);
  metrics::Metrics* m = options_.metrics;
  std::string_view body = encoder_.Encode(apiKey_, batch);
  if (m) m->RequestBytes(body.size());
  auto reply = client_->PostForm(ingestUrl_, body, /*readBody=*/false, /*closeConnection=*/false);
  if (!reply) {
    std::string line = fmt::format("An error occured: {}", reply.error().message());
    LOG_CRITICAL("{}", line);
    if (m) m->RequestFailed(/*kept=*/true, batch.size(), std::move(line));
    return false;
  }
  // Whatever answered a GET that a redirect made of the POST never saw
  // the batch: it is kept like one that failed in transport.
  if (!reply->bodyDropped.empty()) {
    std::string line = fmt::format("An error occured: {}", reply->bodyDropped);
    LOG_CRITICAL("{}", line);
    if (m) m->RequestFailed(/*kept=*/true, batch.size(), std::move(line));
    return false;
  }
  if (reply->status == 200) {
    LOG_INFO("Successfully posted payload ({} messages) to {}", batch.size(), shownUrl_);
    if (m) m->RequestOk(batch.size());
    return true;
  }
  std::string line =
      fmt::format("Request to {} was not successful, status code: {}", shownUrl_, reply->status);
  LOG_CRITICAL("{}", line);
  bool kept = WorthRetrying(reply->status);
  if (m) m->RequestFailed(kept, batch.size(), std::move(line));
  return !kept;
}

// A flush ends once a take found less than a batch: records that keep
// arriving wait for the next period, as they do without a spool.
DeliveryLoop::Outcome DeliveryLoop::flushSpooled() {
  for (;;) {
    if (!spooledPending_) {
      auto taken = spooled_->Take(options_.batchSize);
      if (!taken) {
        LOG_ERROR("Reading the spool failed: {}", taken.error().message());
        return Outcome::kRetryLater;
      }
      spooledPending_ = std::move(*taken);
      spooledPosted_ = 0;
    }
    std::vector<LogMessage>& records = spooledPending_->records;
    bool caughtUp = records.size() < options_.batchSize;
    while (spooledPosted_ < records.size()) {
      size_t n = std::min(options_.batchSize, records.size() - spooledPosted_);
      if (!post(std::span<const LogMessage>(records.data() + spooledPosted_, n))) {
        return Outcome::kRetryLater;
      }
      spooledPosted_ += n;
    }
    spooled_->Delivered(*spooledPending_);
    spooledPending_.reset();
    if (caughtUp) return Outcome::kDone;
  }
}

DeliveryLoop::Outcome DeliveryLoop::flush() {
  if (spooled_) return flushSpooled();
  for (RecordBlock& block : queue_.TakeBlocks()) pending_.push_back(std::move(block));
  while (!pending_.empty()) {
    RecordBlock& block = pending_.front();
    size_t n = std::min(options_.batchSize, block.size());
    std::span<const LogMessage> batch(block.data(), n);
    if (!post(batch)) return Outcome::kRetryLater;
    queue_.Release(Bytes(batch));
    // The bytes went back to the sources, so the memory goes too: a long
    // flush must not hold its delivered records while the queue refills.
    if (n == block.size()) {
      pending_.pop_front();
    } else {
      block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return Outcome::kDone;
}

}  // namespace qcla::delivery
