#include "delivery/delivery_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>

#include "logging/logger.h"
#include "sys/thread_name.h"
#include "logging/thread_guard.h"
#include "text/url_redact.h"

namespace qcla::delivery {

namespace {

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
      window_(options_.maxRequestsInFlight),
      spooled_(spooled) {}

DeliveryLoop::~DeliveryLoop() { Stop(); }

Status DeliveryLoop::Launch() {
  // The pool opens its clients as requests need them; one made now shows
  // that the settings they share can be used.
  auto client = ServiceClient::Create(options_.client);
  if (!client) return client.error();
  pool_ = std::make_unique<RequestPool>(window_.max(), options_.idleClose, options_.client,
                                        IngestTarget{ingestUrl_, shownUrl_, apiKey_},
                                        options_.metrics);
  thread_ = std::jthread([this](std::stop_token stop) {
    sys::NameThisThread("qcla-delivery");
    GuardedLoop(stop);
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
void DeliveryLoop::GuardedLoop(std::stop_token stop) {
  while (!RunGuarded("The delivery loop", "it starts again after a pause",
                     [&] { sendLogMessages(stop); })) {
    // Requests still on their way end within their time limit; their
    // batches are sent again (a kept batch, not a lost one).
    while (onTheirWay_ > 0) {
      RequestPool::Done done = pool_->WaitOne();
      --onTheirWay_;
      batches_[done.id - firstBatch_].state = done.result == RequestPool::BatchOutcome::kKept
                                                 ? Batch::State::kWaiting
                                                 : Batch::State::kDone;
    }
    for (Batch& b : batches_) {
      if (b.state == Batch::State::kSending) b.state = Batch::State::kWaiting;  // never sent
    }
    if (stop.stop_requested()) {
      GiveUp();
      return;
    }
    auto backoff = NextBackoff();
    heartbeat_.Beat(backoff + kStepLimit);
    queue_.WaitForFlush(stop, std::chrono::steady_clock::now() + backoff, /*early=*/false);
  }
}

void DeliveryLoop::GiveUp() {
  queue_.Finish();
  if (spooled_) {
    spooled_->Finish();
    return;  // what was not committed stays in the spool
  }
  for (const RecordBlock& block : pending_) undelivered_ += block.size();
  for (const Batch& b : batches_) {
    if (b.state != Batch::State::kDone) undelivered_ += b.taken.records.size();
  }
  pending_.clear();
}

void DeliveryLoop::sendLogMessages(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) {
      Drain();
      return;
    }
    heartbeat_.Beat(kStepLimit);
    Outcome outcome = Flush(stop);
    auto now = std::chrono::steady_clock::now();
    if (outcome == Outcome::kRetryLater) {
      auto backoff = NextBackoff();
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
// as long as the service is away. With the spool, delivering ends at
// stopLimit whatever is left: it stays on disk for the next start, and a
// source still waiting for room in a full spool gives up its records. A
// spooled queue still without its spool delivers as the memory queue does.
void DeliveryLoop::Drain() {
  constexpr auto kRecheck = std::chrono::milliseconds(50);
  std::optional<std::chrono::steady_clock::time_point> until;
  if (spooled_ && spooled_->keepsWhatIsLeft()) {
    until = std::chrono::steady_clock::now() + options_.stopLimit;
  }
  bool failed = false;
  for (;;) {
    bool last = sourcesDone_;
    heartbeat_.Beat(kStepLimit);
    if (Flush(std::stop_token(), until) == Outcome::kRetryLater) {
      failed = true;
      break;
    }
    if (last || (until && std::chrono::steady_clock::now() >= *until)) break;
    queue_.WaitForFlush(std::stop_token(), std::chrono::steady_clock::now() + kRecheck,
                        /*early=*/true);
  }
  if (failed) {
    GiveUp();
  } else {
    queue_.Finish();
    if (spooled_) spooled_->Finish();
  }
}

std::chrono::milliseconds DeliveryLoop::NextBackoff() {
  backoff_ = backoff_.count() == 0 ? options_.backoffInitial
                                   : std::min(backoff_ * 2, options_.backoffMax);
  // Spread agents that failed together so they do not come back together.
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(backoff_.count()) * jitter(random_)));
}

bool DeliveryLoop::MoreThanOneBatchWaits() const {
  size_t cut = 0;  // on their way, or done and waiting for an earlier one
  size_t kept = 0;
  for (const Batch& b : batches_) {
    (b.state == Batch::State::kWaiting ? kept : cut) += b.taken.records.size();
  }
  size_t waiting = kept;
  if (spooled_) {
    uint64_t all = spooled_->recordsWaiting();
    waiting = all > cut ? static_cast<size_t>(all - cut) : 0;
  } else {
    for (const RecordBlock& block : pending_) waiting += block.size();
    waiting += queue_.size();
  }
  return waiting > options_.batchSize;
}

bool DeliveryLoop::CutBatch(bool& caughtUp, bool& readFailed) {
  Batch b;
  if (spooled_) {
    auto taken = spooled_->Take(options_.batchSize);
    if (!taken) {
      LOG_ERROR("Reading the spool failed: {}", taken.error().message());
      readFailed = true;
      return false;
    }
    b.taken = std::move(*taken);
    // A flush ends once a take found less than a batch: records that keep
    // arriving wait for the next period, as they do without a spool.
    caughtUp = b.taken.records.size() < options_.batchSize;
    // Nothing to send, but the take may have passed positions or damage
    // that the delivered cursor may pass too.
    if (b.taken.records.empty()) b.state = Batch::State::kDone;
  } else {
    if (pending_.empty()) {
      caughtUp = true;
      return false;
    }
    RecordBlock& block = pending_.front();
    if (block.size() <= options_.batchSize) {
      b.taken.records = std::move(block);
      pending_.pop_front();
    } else {
      auto cut = block.begin() + static_cast<std::ptrdiff_t>(options_.batchSize);
      b.taken.records.assign(std::make_move_iterator(block.begin()), std::make_move_iterator(cut));
      block.erase(block.begin(), cut);
    }
    b.taken.bytes = Bytes(b.taken.records);
    caughtUp = pending_.empty();
  }
  batchBytes_ += b.taken.bytes;
  batches_.push_back(std::move(b));
  return true;
}

std::optional<size_t> DeliveryLoop::NextBatch(bool& caughtUp, bool& readFailed) {
  for (size_t i = 0; i < batches_.size(); ++i) {
    if (batches_[i].state == Batch::State::kWaiting) return i;
  }
  // The window bounds the batches not yet committed, not only those on
  // their way: batches answered 200 behind one still on its way are sent
  // again after a crash, so with them a crash re-sends at most a window.
  // What is cut and not yet committed also stays within the memory bound
  // (beyond one batch, which must go whatever its size).
  while (!caughtUp && !readFailed && batches_.size() < window_.size() &&
         (batches_.empty() || batchBytes_ < queue_.maxBytes())) {
    if (!CutBatch(caughtUp, readFailed)) return std::nullopt;
    if (batches_.back().state == Batch::State::kWaiting) return batches_.size() - 1;
    CommitPrefix();
  }
  return std::nullopt;
}

void DeliveryLoop::CommitPrefix() {
  while (!batches_.empty() && batches_.front().state == Batch::State::kDone) {
    Batch& b = batches_.front();
    if (spooled_) {
      spooled_->Delivered(b.taken);
    } else {
      queue_.Release(b.taken.bytes);
    }
    batchBytes_ -= b.taken.bytes;
    // The bytes went back to the sources, so the memory goes too: a long
    // flush must not hold its delivered records while the queue refills.
    batches_.pop_front();
    ++firstBatch_;
  }
}

DeliveryLoop::Outcome DeliveryLoop::Flush(
    std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> until) {
  if (!spooled_) {
    for (RecordBlock& block : queue_.TakeBlocks()) pending_.push_back(std::move(block));
  }
  bool caughtUp = false;
  bool readFailed = false;
  bool failed = false;
  for (;;) {
    std::optional<RequestPool::Done> ranHere;
    while (!failed && !stop.stop_requested() && onTheirWay_ < window_.size() &&
           !(until && std::chrono::steady_clock::now() >= *until)) {
      std::optional<size_t> i = NextBatch(caughtUp, readFailed);
      if (!i) break;
      Batch& b = batches_[*i];
      b.state = Batch::State::kSending;
      if (onTheirWay_ == 0 && (window_.size() == 1 || caughtUp)) {
        // The only request until it ends: made on this thread, which
        // would only wait for it.
        heartbeat_.Beat(kStepLimit);
        ranHere = pool_->RunHere(firstBatch_ + *i, b.taken.records);
        ++onTheirWay_;
        break;
      }
      pool_->Submit(firstBatch_ + *i, b.taken.records);
      ++onTheirWay_;
    }
    if (onTheirWay_ == 0) break;
    heartbeat_.Beat(kStepLimit);
    RequestPool::Done done = ranHere ? *ranHere : pool_->WaitOne();
    --onTheirWay_;
    Batch& b = batches_[done.id - firstBatch_];
    switch (done.result) {
      case RequestPool::BatchOutcome::kDelivered:
        b.state = Batch::State::kDone;
        window_.Succeeded(MoreThanOneBatchWaits());
        break;
      case RequestPool::BatchOutcome::kDropped:
        b.state = Batch::State::kDone;
        break;
      case RequestPool::BatchOutcome::kKept:
        b.state = Batch::State::kWaiting;
        window_.Failed();
        failed = true;
        break;
    }
    CommitPrefix();
  }
  if (failed) window_.BackingOff();
  return failed || readFailed ? Outcome::kRetryLater : Outcome::kDone;
}

}  // namespace qcla::delivery
