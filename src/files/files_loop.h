// FilesLoop: the one thread that serves every followed file and every
// report directory. It runs one Asio io_context and owns the process's one
// Inotify (inotify.h); timers (polls, re-open waits, flushes) are Asio
// timers on context().
//
// Everything that touches the Inotify or a follower runs on this thread:
// from other threads use Post (fire and forget) or Call (wait for the
// result). Handlers must never block: a handler that waits stalls every
// file of the agent.
//
// Lifecycle: construct, Start, use, Stop (or destroy). Stop drops handlers
// not yet run; owners that need to finish work first do it with Call
// before Stop.
//
// Thread-safety: Post, Call, Stop and InLoopThread may be called from any
// thread; context() and inotify() are for code on the loop thread (and for
// creating timers/objects bound to the context from anywhere).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/check.h"
#include "core/error.h"
#include "files/inotify.h"

namespace qcla::files {

class FilesLoop {
 public:
  FilesLoop();
  ~FilesLoop();  // Stop
  FilesLoop(const FilesLoop&) = delete;
  FilesLoop& operator=(const FilesLoop&) = delete;

  // Creates the Inotify and starts the thread. An Inotify that cannot be
  // created (the per-user instance limit, no descriptor left) does not stop
  // the agent: a CRITICAL line says so, and the loop runs without one
  // (inotifyOrNull() is null; followed files are then found by their
  // periodic checks alone). REQUIRES: called once.
  void Start();

  // Stops the loop and joins the thread; pending handlers are dropped. The
  // Inotify stays usable (without events) until the FilesLoop is destroyed,
  // so owners may still remove their watches. Idempotent. REQUIRES: not
  // called on the loop thread, nor while another thread is inside Call.
  void Stop();

  boost::asio::io_context& context() { return io_; }
  // REQUIRES: Start created an Inotify; use on the loop thread only.
  Inotify& inotify() {
    QCLA_DCHECK(inotify_ != nullptr);
    return *inotify_;
  }
  // The Inotify, or null when none could be created. Loop thread only.
  Inotify* inotifyOrNull() { return inotify_.get(); }

  bool InLoopThread() const { return std::this_thread::get_id() == loopThreadId_; }
  // Where the loop's objects may be touched: on the loop thread, or on any
  // thread while no loop thread runs (before Start, after Stop).
  bool InLoopContext() const { return InLoopThread() || !running_; }

  // Whether the loop thread still gets to its handlers: posts a probe
  // unless one is on its way, and answers false once a probe has waited
  // longer than `limit` (a handler blocks, the thread is stuck). For one
  // watcher thread at a time.
  bool Responsive(std::chrono::steady_clock::duration limit);

  // Runs `fn` on the loop thread later.
  void Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

  // Runs `fn` on the loop thread and returns its result; runs it at once
  // when called on the loop thread, or when no loop thread runs (before
  // Start, after Stop: then nothing else touches the loop's objects).
  template <typename F>
  auto Call(F fn) -> std::invoke_result_t<F> {
    if (InLoopContext()) return fn();
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<Inotify> inotify_;
  std::thread thread_;
  std::thread::id loopThreadId_;
  std::atomic<bool> running_{false};
  // When the probe on its way was posted; zero when none is.
  std::atomic<std::chrono::steady_clock::rep> probeSince_{0};
};

}  // namespace qcla::files
