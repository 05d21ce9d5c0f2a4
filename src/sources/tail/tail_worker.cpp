#include "sources/tail/tail_worker.h"

#include <sys/inotify.h>

#include <boost/asio/post.hpp>

#include "core/check.h"
#include "sources/tail/notification.h"
#include "logging/logger.h"
#include "text/time_format.h"

namespace qcla::tail {

namespace asio = boost::asio;
using tail::Follower;

namespace {
// A record's stamp: seconds since the epoch, and room for a fraction.
constexpr size_t kStampBytes = 24;
}  // namespace

TailWorker::TailWorker(TailContext& ctx, LogFile file, tail::Config start, bool quietWhenGone,
                       std::function<void()> onEnd)
    : ctx(ctx),
      file(std::move(file)),
      start_(std::move(start)),
      quietWhenGone(quietWhenGone),
      onEnd(std::move(onEnd)),
      fs(ctx.options.fs ? *ctx.options.fs : sys::RealFileSystem()),
      timer(ctx.loop.context()),
      retry(ctx.options.retry) {}

TailWorker::~TailWorker() = default;

void TailWorker::Start() {
  QCLA_DCHECK(ctx.loop.InLoopContext());
  tail::Config config = start_;
  config.Reopen = true;
  tail::Timing timing = ctx.options.timing;
  if (ctx.config.MaxQueueBytes > 0) {
    // Half the bound per offer: the next piece fits while one is queued.
    timing.offerBytes = static_cast<size_t>(ctx.config.MaxQueueBytes) / 2;
    // What a record costs besides its text; the stamp counted at its longest.
    timing.recordOverhead = LogMessage{std::string(kStampBytes, ' '), ctx.config.AwsInstanceId,
                                       ctx.config.Hostname, "", file.StreamUuid}
                                .ByteSize();
  }
  auto f = Follower::New(fs, *this, file.Path, file.RegExpr, std::move(config),
                         tail::Clock::now(), timing);
  if (!f) {
    LOG_INFO("Forwarding log file: {}", file.Path);
    failedForNow_ = f.error().IsTemporary();
    logEnd(f.error());
    end();
    return;
  }
  follower_ = std::move(*f);
  // Said only once the follower stands where it starts: a file followed
  // from its end is at its end now, so a line that a writer appends after
  // reading this line is never skipped by a seek that came later.
  follower_->Begin(tail::Clock::now());
  LOG_INFO("Forwarding log file: {}", file.Path);
  run();
}

void TailWorker::Stop() {
  QCLA_DCHECK(ctx.loop.InLoopContext());
  if (ended_) return;
  stopping = true;
  follower_->Close(/*keepUnfinished=*/ctx.options.positionsSaved);
  // Offer accepts everything while stopping, so this ends the follower.
  while (follower_->Advance(tail::Clock::now(), *this) != Follower::Step::kEnded) {
  }
  end();
}

void TailWorker::logEnd(const Error& e) {
  endError_ = e;
  if (e.ok() || (quietWhenGone && e.IsNotFound())) return;
  LOG_ERROR("{}", e.message());
}

void TailWorker::Watch() {
  if (watch != 0) return;  // the periodic check's retry finds one in place
  files::Inotify* in = ctx.loop.inotifyOrNull();
  if (!in) {  // the poll alone finds the changes
    unwatched_ = true;
    return;
  }
  auto h = in->AddWatch(
      file.Path, tail::kFollowMask,
      [weak = weak_from_this()](const files::Inotify::Event& ev) {
        if (auto self = weak.lock()) self->onEvent(ev);
      });
  if (h) {
    watch = *h;
    unwatched_ = false;
    return;
  }
  // Without a watch the follower still finds changes by its poll, which
  // also tries the watch again (the limit may have been raised).
  if (!unwatched_) {
    LOG_WARNING("{}; {} is checked every 10 seconds", h.error().message(), file.Path);
  }
  unwatched_ = true;
}

void TailWorker::Unwatch() {
  if (watch != 0) {
    if (files::Inotify* in = ctx.loop.inotifyOrNull()) in->RemoveWatch(watch);
  }
  watch = 0;
}

void TailWorker::onEvent(const files::Inotify::Event& ev) {
  if (ended_) return;
  if (!ev.error.ok()) {
    follower_->OnError(ev.error);
  } else if (ev.mask & IN_Q_OVERFLOW) {
    follower_->OnOverflow();
  } else if (ev.mask & IN_IGNORED) {
    watch = 0;  // the kernel dropped it; nothing to remove later
    return;
  } else {
    follower_->OnNotification(tail::Deliverable(tail::KindFromMask(ev.mask), ev.path, fs));
  }
  schedule();
}

void TailWorker::LookAgain() {
  if (ended_ || stopping || !follower_) return;
  follower_->OnOverflow();
  schedule();
}

void TailWorker::schedule() {
  if (scheduled || ended_) return;
  scheduled = true;
  // Posted rather than run at once: the notifications of one inotify read
  // are all taken first, and other files get their turn between our turns.
  asio::post(ctx.loop.context(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->scheduled = false;
      self->run();
    }
  });
}

void TailWorker::run() {
  if (ended_ || stopping) return;
  Follower::Step step = follower_->Advance(tail::Clock::now(), *this);
  if (step != Follower::Step::kEnded) saveStartPosition();
  switch (step) {
    case Follower::Step::kEnded:
      logEnd(follower_->Err());
      end();
      return;
    case Follower::Step::kMoreWork:
      schedule();
      return;
    case Follower::Step::kBlocked:
      armTimer(tail::Clock::now() + retry);
      retry = std::min(retry * 2, ctx.options.maxRetry);
      return;
    case Follower::Step::kIdle:
      armTimer(follower_->deadline());
      return;
  }
}

void TailWorker::armTimer(tail::TimePoint at) {
  if (at == armedAt) return;  // already set: a busy file re-arms nothing
  armedAt = at;
  timer.expires_at(at);
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled by a re-arm or the end
    if (auto self = weak.lock()) {
      self->armedAt = tail::TimePoint::max();
      self->run();
    }
  });
}

void TailWorker::saveStartPosition() {
  // A file followed without a record read from it still has a position, so
  // that the next start knows it was followed: from there, not from byte 0.
  if (positionSaved_ || !ctx.options.positionsSaved) return;
  const tail::ReadPosition& at = follower_->resumePosition();
  const SourcePosition position = FilePosition{file.StreamUuid, file.Path, at.file, at.offset};
  batch_.clear();
  // Not waiting: when the queue is full, the next turn tries again.
  if (ctx.sink.appendBatch(batch_, &position, /*wait=*/false) == RecordSink::Admission::kAccepted) {
    positionSaved_ = true;
  }
}

const std::string& TailWorker::timestamp() {
  auto now = std::chrono::system_clock::now();
  int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != stampSecond) {
    stampSecond = second;
    stamp = text::UnixTimestamp(now);
  }
  return stamp;
}

bool TailWorker::Offer(std::deque<std::string>& records, const tail::ReadPosition& after) {
  // Records come trimmed (see RecordOut); an empty one is dropped too.
  std::erase_if(records, [](const std::string& r) {
    return r.empty() || r.find(kSslHandshakeFilter) != std::string::npos;
  });
  const std::string& stamp = timestamp();
  batch_.clear();
  batch_.reserve(records.size());
  // The records' own storage becomes the messages: moved in, and moved back
  // when the queue refuses them.
  for (std::string& r : records) {
    batch_.push_back(LogMessage{stamp, ctx.config.AwsInstanceId, ctx.config.Hostname,
                                std::move(r), file.StreamUuid, SourceKind::kFile});
  }
  // Once queued, the texts belong to the delivery thread: the trace lines
  // need their own copies.
  std::vector<std::string> traced;
  if (logging::Enabled(logging::Level::kTrace)) {
    for (const LogMessage& m : batch_) traced.push_back(m.Message);
  }
  const SourcePosition position =
      FilePosition{file.StreamUuid, file.Path, after.file, after.offset};
  // While stopping, waiting is what append does: delivery makes room until
  // its final flush; a refusal after it gives the records up (counted).
  auto admission = ctx.sink.appendBatch(batch_, &position, /*wait=*/stopping);
  if (admission == RecordSink::Admission::kFull && !stopping) {
    for (size_t i = 0; i < batch_.size(); ++i) records[i] = std::move(batch_[i].Message);
    batch_.clear();
    return false;
  }
  batch_.clear();
  if (admission == RecordSink::Admission::kClosed) {
    // The final flush is over: what is still unread would only be refused.
    follower_->StopReading();
    return true;
  }
  if (admission != RecordSink::Admission::kAccepted) return true;
  positionSaved_ = true;
  retry = ctx.options.retry;
  for (const std::string& t : traced) LOG_TRACE("Forwarding log message: {}", t);
  return true;
}

void TailWorker::end() {
  if (ended_) return;
  ended_ = true;
  Unwatch();
  timer.cancel();
  ctx.registry.Remove(file.Path);
  if (onEnd) onEnd();
}

}  // namespace qcla::tail
