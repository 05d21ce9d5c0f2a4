// The event loop of a local endpoint (the intake endpoint, the metrics
// endpoint) and the one thread that runs it, from Start until Stop.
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

#include "logging/thread_guard.h"

namespace qcla::http {

class ServingLoop {
 public:
  ServingLoop() : work_(ioc_.get_executor()) {}
  ~ServingLoop() { Stop({}); }
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  boost::asio::io_context& ioc() { return ioc_; }

  // Runs the loop on a thread of its own. A handler that throws is logged
  // (`what`, then `goesOn`) and ends its own work at most: the loop runs on.
  void Start(const char* what, const char* goesOn) {
    thread_ = std::thread([this, what, goesOn] {
      while (!RunGuarded(what, goesOn, [this] { ioc_.run(); })) {
      }
    });
  }

  // Runs `closeAll` on the loop, then waits until run() returns: once the
  // operations it cancelled have finished and nothing else is pending.
  // Does nothing when the loop is not running.
  void Stop(std::function<void()> closeAll) {
    if (!thread_.joinable()) return;
    if (closeAll) boost::asio::post(ioc_, std::move(closeAll));
    work_.reset();
    thread_.join();
  }

 private:
  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace qcla::http
