#include "agent/service_notifier.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace qcla {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A positive decimal number, or nothing.
std::optional<unsigned long long> Positive(const std::string& text) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

ServiceNotifier::Environment ServiceNotifier::FromProcess() {
  return Environment{Env("NOTIFY_SOCKET"), Env("WATCHDOG_USEC"), Env("WATCHDOG_PID")};
}

ServiceNotifier::ServiceNotifier(const Environment& env) {
  const std::string& name = env.notifySocket;
  // Only a path or an abstract name fits; anything else (or too long a
  // name) leaves the notifier off.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
      name.size() > sizeof(addr_.sun_path)) {
    return;
  }
  addr_.sun_family = AF_UNIX;
  std::memcpy(addr_.sun_path, name.data(), name.size());
  if (name[0] == '@') addr_.sun_path[0] = '\0';
  // A path is sent with its terminating zero when it fits; an abstract
  // name is exactly its bytes.
  addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                    (name[0] == '/' && name.size() < sizeof(addr_.sun_path)));
  fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) return;

  // A watchdog meant for another process (one that started the agent
  // and passed its environment on) is not the agent's to feed.
  auto usec = Positive(env.watchdogUsec);
  auto pid = Positive(env.watchdogPid);
  bool ours = env.watchdogPid.empty() ||
              (pid && *pid == static_cast<unsigned long long>(::getpid()));
  if (usec && ours) {
    interval_ = std::chrono::microseconds(*usec / 2);
  }
}

ServiceNotifier::~ServiceNotifier() { StopPinging(); }

void ServiceNotifier::Send(std::string_view assignments) {
  if (!fd_) return;
  while (::sendto(fd_.get(), assignments.data(), assignments.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr_), addrLen_) < 0 &&
         errno == EINTR) {
  }
}

void ServiceNotifier::Ready(std::string_view status) {
  std::string text = "READY=1\nSTATUS=";
  text.append(status);
  Send(text);
}

void ServiceNotifier::Stopping() { Send("STOPPING=1\nSTATUS=Stopping: delivering what is queued"); }

void ServiceNotifier::StartPinging(std::function<bool()> alive,
                                   std::function<std::string()> status) {
  if (!fd_ || pinger_.joinable()) return;
  using Duration = std::chrono::steady_clock::duration;
  bool watchdog = interval_.count() > 0;
  Duration period = watchdog ? std::chrono::duration_cast<Duration>(interval_)
                             : std::chrono::duration_cast<Duration>(kStatusPeriod);
  pinger_ = std::jthread([this, period, watchdog, alive = std::move(alive),
                          status = std::move(status)](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += period;
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
      std::string text = "STATUS=" + status();
      // A loop that stopped answering ends the WATCHDOG=1 pings (STATUS=
      // goes on): the manager then restarts the agent once its watchdog
      // time is over.
      if (watchdog && alive()) text.append("\nWATCHDOG=1");
      Send(text);
    }
  });
}

void ServiceNotifier::StopPinging() {
  if (!pinger_.joinable()) return;
  pinger_.request_stop();
  pinger_.join();
}

}  // namespace qcla
