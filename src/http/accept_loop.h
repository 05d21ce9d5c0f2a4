// The accepting side of a local endpoint (the intake endpoint, the metrics
// endpoint): accepts connections one after another until Close, with at
// most a given number open at once (at the cap it pauses until Resume says
// one ended), and after a failed accept (no descriptor left, say) it waits
// kRetry before trying again instead of spinning.
//
// Thread-safety: the endpoint's loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "http/listen_address.h"

namespace qcla::http {

template <class Executor>
class AcceptLoop {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
  static constexpr auto kRetry = std::chrono::milliseconds(100);

  // `open` counts the connections open now; `take` starts a new one.
  AcceptLoop(Executor executor, size_t maxOpen, std::function<size_t()> open,
             std::function<void(Socket)> take)
      : acceptor_(executor),
        retry_(executor),
        maxOpen_(maxOpen),
        open_(std::move(open)),
        take_(std::move(take)) {}

  // Listens on `address` (see Listen); returns the bound port.
  [[nodiscard]] Result<int> Listen(boost::asio::io_context& ioc, const std::string& address) {
    return http::Listen(acceptor_, ioc, address);
  }
  // Starts accepting.
  void Start() { AcceptNext(); }
  // A connection ended: accepting goes on if it paused at the cap.
  void Resume() {
    if (paused_ && !closed_) {
      paused_ = false;
      AcceptNext();
    }
  }
  // Stops accepting for good: closes the acceptor, cancels a retry.
  void Close() {
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }
  bool closed() const { return closed_; }

 private:
  void AcceptNext() {
    if (closed_) return;
    if (open_() >= maxOpen_) {
      paused_ = true;
      return;
    }
    acceptor_.async_accept([this](boost::system::error_code ec, Socket socket) {
      if (closed_) return;
      if (ec) {
        retry_.expires_after(kRetry);
        retry_.async_wait([this](boost::system::error_code tec) {
          if (!tec) AcceptNext();
        });
        return;
      }
      take_(std::move(socket));
      AcceptNext();
    });
  }

  boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor> acceptor_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>, Executor>
      retry_;
  const size_t maxOpen_;
  std::function<size_t()> open_;
  std::function<void(Socket)> take_;
  bool paused_ = false;
  bool closed_ = false;
};

}  // namespace qcla::http
