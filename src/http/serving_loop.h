// The event loop of a local endpoint (the intake endpoint, the metrics
// endpoint) and the one thread that runs it, from Start until Stop. The
// loop beats its heartbeat every kBeatPeriod from a timer of its own, so a
// loop that idles shows life and one stuck in a handler does not.
//
// Thread-safety: Start and Stop from the owner's thread; ioc() is the
// loop's, for the endpoint's sockets and timers.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/heartbeat.h"
#include "logging/thread_guard.h"
#include "sys/thread_name.h"

namespace qcla::http {

class ServingLoop {
 public:
  static constexpr std::chrono::seconds kBeatPeriod{1};

  ServingLoop() : work_(ioc_.get_executor()) {}
  ~ServingLoop() { Stop({}); }
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  boost::asio::io_context& ioc() { return ioc_; }

  // Runs the loop on a thread of its own, named `threadName`. A handler
  // that throws is logged (`what`, then `goesOn`) and ends its own work at
  // most: the loop runs on.
  void Start(const char* what, const char* goesOn, const char* threadName) {
    boost::asio::post(ioc_, [this] { Beat(); });
    thread_ = std::thread([this, what, goesOn, threadName] {
      sys::NameThisThread(threadName);
      while (!RunGuarded(what, goesOn, [this] { ioc_.run(); })) {
      }
    });
  }

  // Beaten every kBeatPeriod while the loop runs its handlers.
  const Heartbeat& heartbeat() const { return heartbeat_; }

  // Runs `closeAll` on the loop, then waits until run() returns: once the
  // operations it cancelled have finished and nothing else is pending.
  // Does nothing when the loop is not running.
  void Stop(std::function<void()> closeAll) {
    if (!thread_.joinable()) return;
    if (closeAll) boost::asio::post(ioc_, std::move(closeAll));
    boost::asio::post(ioc_, [this] {
      stopping_ = true;
      beatTimer_.cancel();
    });
    work_.reset();
    thread_.join();
  }

 private:
  void Beat() {
    if (stopping_) return;
    heartbeat_.Beat(kBeatPeriod);
    beatTimer_.expires_after(kBeatPeriod);
    beatTimer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Beat();
    });
  }

  boost::asio::io_context ioc_{1};
  boost::asio::steady_timer beatTimer_{ioc_};
  bool stopping_ = false;  // loop thread only
  Heartbeat heartbeat_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace qcla::http
