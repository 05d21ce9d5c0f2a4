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

TailWorker::TailWorker(TailContext& ctx, LogFile file, tail::FollowerConfig start,
                       bool quietWhenGone, std::function<void()> onEnd)
    : ctx_(ctx),
      file_(std::move(file)),
      start_(std::move(start)),
      quietWhenGone_(quietWhenGone),
      onEnd_(std::move(onEnd)),
      fs_(ctx.options.fs ? *ctx.options.fs : sys::RealFileSystem()),
      timer_(ctx.loop.context()),
      retry_(ctx.options.retry) {}

TailWorker::~TailWorker() = default;

void TailWorker::Start() {
  QCLA_DCHECK(ctx_.loop.InLoopContext());
  tail::FollowerConfig config = start_;
  config.Reopen = true;
  tail::Timing timing = ctx_.options.timing;
  if (ctx_.config.MaxQueueBytes > 0) {
    // Half the bound per offer: the next piece fits while one is queued.
    timing.offerBytes = static_cast<size_t>(ctx_.config.MaxQueueBytes) / 2;
    // What a record costs besides its text; the stamp counted at its longest.
    timing.recordOverhead = LogMessage{std::string(kStampBytes, ' '), ctx_.config.AwsInstanceId,
                                       ctx_.config.Hostname, "", file_.StreamUuid}
                                .ByteSize();
  }
  auto f = Follower::New(fs_, *this, file_.Path, file_.RegExpr, std::move(config),
                         tail::Clock::now(), timing);
  if (!f) {
    LOG_INFO("Forwarding log file: {}", file_.Path);
    failedForNow_ = f.error().IsTemporary();
    LogEnd(f.error());
    End();
    return;
  }
  follower_ = std::move(*f);
  // Said only once the follower stands where it starts: a file followed
  // from its end is at its end now, so a line that a writer appends after
  // reading this line is never skipped by a seek that came later.
  follower_->Begin(tail::Clock::now());
  LOG_INFO("Forwarding log file: {}", file_.Path);
  Run();
}

void TailWorker::Stop() {
  QCLA_DCHECK(ctx_.loop.InLoopContext());
  if (ended_) return;
  stopping_ = true;
  follower_->Close(/*keepUnfinished=*/ctx_.options.positionsSaved);
  // Offer accepts everything while stopping, so this ends the follower.
  while (follower_->Advance(tail::Clock::now(), *this) != Follower::Step::kEnded) {
  }
  End();
}

void TailWorker::LogEnd(const Error& e) {
  endError_ = e;
  if (e.ok() || (quietWhenGone_ && e.IsNotFound())) return;
  LOG_ERROR("{}", e.message());
}

void TailWorker::Watch() {
  if (watch_ != 0) return;  // the periodic check's retry finds one in place
  files::Inotify* in = ctx_.loop.inotifyOrNull();
  if (!in) {  // the poll alone finds the changes
    unwatched_ = true;
    return;
  }
  auto h = in->AddWatch(
      file_.Path, tail::kFollowMask,
      [weak = weak_from_this()](const files::Inotify::Event& ev) {
        if (auto self = weak.lock()) self->OnEvent(ev);
      });
  if (h) {
    watch_ = *h;
    unwatched_ = false;
    return;
  }
  // Without a watch the follower still finds changes by its poll, which
  // also tries the watch again (the limit may have been raised).
  if (!unwatched_) {
    LOG_WARNING("{}; {} is checked every 10 seconds", h.error().message(), file_.Path);
  }
  unwatched_ = true;
}

void TailWorker::Unwatch() {
  if (watch_ != 0) {
    if (files::Inotify* in = ctx_.loop.inotifyOrNull()) in->RemoveWatch(watch_);
  }
  watch_ = 0;
}

void TailWorker::OnEvent(const files::Inotify::Event& ev) {
  if (ended_) return;
  if (!ev.error.ok()) {
    follower_->OnError(ev.error);
  } else if (ev.mask & IN_Q_OVERFLOW) {
    follower_->OnOverflow();
  } else if (ev.mask & IN_IGNORED) {
    watch_ = 0;  // the kernel dropped it; nothing to remove later
    return;
  } else {
    follower_->OnNotification(tail::Deliverable(tail::KindFromMask(ev.mask), ev.path, fs_));
  }
  Schedule();
}

void TailWorker::LookAgain() {
  if (ended_ || stopping_ || !follower_) return;
  follower_->OnOverflow();
  Schedule();
}

void TailWorker::Schedule() {
  if (scheduled_ || ended_) return;
  scheduled_ = true;
  // Posted rather than run at once: the notifications of one inotify read
  // are all taken first, and other files get their turn between our turns.
  asio::post(ctx_.loop.context(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->scheduled_ = false;
      self->Run();
    }
  });
}

void TailWorker::Run() {
  if (ended_ || stopping_) return;
  Follower::Step step = follower_->Advance(tail::Clock::now(), *this);
  if (step != Follower::Step::kEnded) SaveStartPosition();
  switch (step) {
    case Follower::Step::kEnded:
      LogEnd(follower_->Err());
      End();
      return;
    case Follower::Step::kMoreWork:
      Schedule();
      return;
    case Follower::Step::kBlocked:
      ArmTimer(tail::Clock::now() + retry_);
      retry_ = std::min(retry_ * 2, ctx_.options.maxRetry);
      return;
    case Follower::Step::kIdle:
      ArmTimer(follower_->deadline());
      return;
  }
}

void TailWorker::ArmTimer(tail::TimePoint at) {
  if (at == armedAt_) return;  // already set: a busy file re-arms nothing
  armedAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled by a re-arm or the end
    if (auto self = weak.lock()) {
      self->armedAt_ = tail::TimePoint::max();
      self->Run();
    }
  });
}

void TailWorker::SaveStartPosition() {
  // A file followed without a record read from it still has a position, so
  // that the next start knows it was followed: from there, not from byte 0.
  if (positionSaved_ || !ctx_.options.positionsSaved) return;
  const tail::ReadPosition& at = follower_->resumePosition();
  const SourcePosition position = FilePosition{file_.StreamUuid, file_.Path, at.file, at.offset};
  batch_.clear();
  // Not waiting: when the queue is full, the next turn tries again.
  if (ctx_.sink.AppendBatch(batch_, &position, /*wait=*/false) ==
      RecordSink::Admission::kAccepted) {
    positionSaved_ = true;
  }
}

const std::string& TailWorker::Timestamp() {
  auto now = std::chrono::system_clock::now();
  int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != stampSecond_) {
    stampSecond_ = second;
    stamp_ = text::UnixTimestamp(now);
  }
  return stamp_;
}

bool TailWorker::Offer(std::deque<std::string>& records, const tail::ReadPosition& after) {
  // Records come trimmed (see RecordOut); an empty one is dropped too.
  std::erase_if(records, [](const std::string& r) {
    return r.empty() || r.find(kSslHandshakeFilter) != std::string::npos;
  });
  const std::string& stamp = Timestamp();
  batch_.clear();
  batch_.reserve(records.size());
  // The records' own storage becomes the messages: moved in, and moved back
  // when the queue refuses them.
  for (std::string& r : records) {
    batch_.push_back(LogMessage{stamp, ctx_.config.AwsInstanceId, ctx_.config.Hostname,
                                std::move(r), file_.StreamUuid, SourceKind::kFile});
  }
  // Once queued, the texts belong to the delivery thread: the trace lines
  // need their own copies.
  std::vector<std::string> traced;
  if (logging::Enabled(logging::Level::kTrace)) {
    for (const LogMessage& m : batch_) traced.push_back(m.Message);
  }
  const SourcePosition position =
      FilePosition{file_.StreamUuid, file_.Path, after.file, after.offset};
  // While stopping, waiting is what append does: delivery makes room until
  // its final flush; a refusal after it gives the records up (counted).
  auto admission = ctx_.sink.AppendBatch(batch_, &position, /*wait=*/stopping_);
  if (admission == RecordSink::Admission::kFull && !stopping_) {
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
  retry_ = ctx_.options.retry;
  for (const std::string& t : traced) LOG_TRACE("Forwarding log message: {}", t);
  return true;
}

void TailWorker::End() {
  if (ended_) return;
  ended_ = true;
  Unwatch();
  timer_.cancel();
  ctx_.registry.Remove(file_.Path);
  if (onEnd_) onEnd_();
}

}  // namespace qcla::tail
