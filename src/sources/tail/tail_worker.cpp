#include "sources/tail/tail_worker.h"

#include <sys/inotify.h>

#include <boost/asio/post.hpp>

#include "sources/tail/notification.h"
#include "logging/logger.h"
#include "text/time_format.h"

namespace qcla::tail {

namespace asio = boost::asio;
using tail::Follower;

TailWorker::TailWorker(TailContext& ctx, LogFile file, int whence, bool quietWhenGone,
                       std::function<void()> onEnd)
    : ctx(ctx),
      file(std::move(file)),
      whence(whence),
      quietWhenGone(quietWhenGone),
      onEnd(std::move(onEnd)),
      fs(ctx.options.fs ? *ctx.options.fs : sys::RealFileSystem()),
      timer(ctx.loop.context()),
      retry(ctx.options.retry) {}

TailWorker::~TailWorker() = default;

void TailWorker::Start() {
  auto f = Follower::New(fs, *this, file.Path, file.RegExpr, Config{0, whence, true},
                         tail::Clock::now(), ctx.options.timing);
  if (!f) {
    failedForNow_ = f.error().IsTemporary();
    logEnd(f.error());
    end();
    return;
  }
  follower_ = std::move(*f);
  run();
}

void TailWorker::Stop() {
  if (ended_) return;
  stopping = true;
  follower_->Close();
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
  files::Inotify* in = ctx.loop.inotifyOrNull();
  if (!in) return;  // the poll alone finds the changes
  auto h = in->AddWatch(
      file.Path, tail::kFollowMask,
      [weak = weak_from_this()](const files::Inotify::Event& ev) {
        if (auto self = weak.lock()) self->onEvent(ev);
      });
  // Without a watch the follower still finds changes by its poll.
  watch = h ? *h : 0;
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
    unsigned kind = tail::KindFromMask(ev.mask);
    if (!tail::Passes(kind, ev.path, fs)) return;
    follower_->OnNotification(kind);
  }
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
  switch (follower_->Advance(tail::Clock::now(), *this)) {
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

bool TailWorker::Offer(std::string& record) {
  // Records come trimmed and never empty (see RecordOut).
  if (record.empty() || record.find(kSslHandshakeFilter) != std::string::npos) return true;
  // The record's own storage becomes the message: moved in, and moved back
  // when the queue refuses it.
  // Once queued, the text belongs to the delivery thread: the trace line
  // needs its own copy.
  std::string traced = logging::Enabled(logging::Level::kTrace) ? record : std::string();
  LogMessage message{timestamp(), ctx.config.AwsInstanceId, ctx.config.Hostname,
                     std::move(record), file.StreamUuid};
  if (stopping) {
    // The queue is stopping: append waits for the room delivery makes.
    if (!ctx.sink.append(std::move(message))) return true;
  } else if (!ctx.sink.tryAppend(std::move(message))) {
    record = std::move(message.Message);
    return false;
  }
  retry = ctx.options.retry;
  LOG_TRACE("Forwarding log message: {}", traced);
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
