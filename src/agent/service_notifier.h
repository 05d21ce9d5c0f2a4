// ServiceNotifier: tells the service manager how the agent is doing, over
// the datagram socket that NOTIFY_SOCKET names (a path, or an abstract name
// written with a leading '@'): READY=1 once delivery and every source run,
// STOPPING=1 when a stop begins, STATUS= with the queue's and the spool's
// figures, and WATCHDOG=1 every half WATCHDOG_USEC for as long as the loops
// that must never stall are seen alive, so that a stuck agent is restarted.
// Without NOTIFY_SOCKET everything here does nothing; a send that fails is
// ignored (the manager may be gone, the agent goes on).
//
// Thread-safety: Ready, Stopping and Send from any thread; StartPinging and
// StopPinging from one thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "sys/fd.h"

namespace qcla {

class ServiceNotifier {
 public:
  // The variables the service manager sets (empty when unset).
  struct Environment {
    std::string notifySocket;  // NOTIFY_SOCKET
    std::string watchdogUsec;  // WATCHDOG_USEC
    std::string watchdogPid;   // WATCHDOG_PID: the watchdog is for this process only
  };
  static Environment FromProcess();

  // How often STATUS= is refreshed when there is no watchdog to ride on.
  static constexpr std::chrono::seconds kStatusPeriod{10};

  explicit ServiceNotifier(const Environment& env);
  ~ServiceNotifier();  // StopPinging
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return fd_.valid(); }
  // Half of WATCHDOG_USEC; zero when no watchdog is asked for.
  std::chrono::microseconds watchdogInterval() const { return interval_; }

  void Ready(std::string_view status);
  void Stopping();
  // One datagram of newline-separated assignments ("STATUS=...").
  void Send(std::string_view assignments);

  // Starts a thread that, every watchdog interval (kStatusPeriod without a
  // watchdog), sends STATUS=status() and, while alive() holds, WATCHDOG=1.
  // Both functions run on that thread.
  void StartPinging(std::function<bool()> alive, std::function<std::string()> status);
  // Ends the pings (the manager stops watching once the stop began).
  void StopPinging();

 private:
  sys::Fd fd_;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
  std::chrono::microseconds interval_{0};
  std::jthread pinger_;
};

}  // namespace qcla
