/*
 * Runs one io_context on a thread that Start launches and Stop joins, creating the Inotify first
 * but running without it when that fails. Responsive judges whether the thread still reaches its
 * handlers by how long a posted probe has waited.
 */
#include "files/files_loop.h"

#include "logging/thread_guard.h"
#include "logging/logger.h"
#include "sys/thread_name.h"

namespace qcla::files {

FilesLoop::FilesLoop() = default;

FilesLoop::~FilesLoop() { Stop(); }

void FilesLoop::Start() {
  QCLA_DCHECK(!thread_.joinable());  // called once
  if (auto in = Inotify::Create(io_)) {
    inotify_ = std::move(*in);
  } else {
    LOG_CRITICAL("Unable to watch files for changes: {}; followed files are checked every 10 seconds",
                 in.error().message());
  }
  // The work guard keeps io_.run() from returning while no handler is queued; Stop resets it.
  work_.emplace(io_.get_executor());
  std::promise<void> started;
  auto ready = started.get_future();
  // Capturing started by reference holds because Start waits on ready before returning.
  thread_ = std::thread([this, &started] {
    loopThreadId_ = std::this_thread::get_id();
    sys::NameThisThread("qcla-files");
    started.set_value();
    // A handler that throws must not take every follower and report
    // directory down with it: the loop goes on with the next handler.
    while (!RunGuarded("A handler of the files loop", "the loop goes on", [this] { io_.run(); })) {
    }
  });
  ready.wait();
  running_ = true;
}

bool FilesLoop::Responsive(std::chrono::steady_clock::duration limit) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  auto since = probeSince_.load();
  // Zero means no probe is pending: post one, whose handler clears the mark when the loop runs it.
  if (since == 0) {
    probeSince_ = now.count();
    Post([this] { probeSince_ = 0; });
    return true;
  }
  // A probe posted at 5 s and checked at 8 s with a 2 s limit has waited 3 s, so this answers
  // false.
  return now - std::chrono::steady_clock::duration(since) <= limit;
}

void FilesLoop::Stop() {
  if (!thread_.joinable()) return;
  running_ = false;
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace qcla::files
