// DeadlineSocket: a TCP socket whose blocking operations end at a deadline.
// The HTTP client is blocking (its callers are), so instead of running
// asynchronous operations on an event loop it waits with poll() on a
// non-blocking socket: the same time limit for far less code, which is
// what a resting agent keeps in memory. Beast reads and writes it as a
// synchronous stream; Asio's TLS stream layers on it.
//
// Thread-safety: used by one thread at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <cstddef>

namespace qcla::http {

class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  explicit DeadlineSocket(boost::asio::io_context& io) : socket_(io) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  const lowest_layer_type& lowest_layer() const { return socket_; }

  // Every later operation fails with beast::error::timeout once it passes.
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Connects to `endpoint`. REQUIRES: the socket is closed.
  void connect(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);

  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = socket_.read_some(buffers, ec);
      if (ec != boost::asio::error::would_block || !wait(/*forWrite=*/false, ec)) return n;
    }
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = socket_.write_some(buffers, ec);
      if (ec != boost::asio::error::would_block || !wait(/*forWrite=*/true, ec)) return n;
    }
  }
  // The throwing forms complete the stream concepts; the client never
  // calls them.
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

 private:
  // Waits until the socket is ready or the deadline has passed; false with
  // `ec` set when it is not ready.
  bool wait(bool forWrite, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace qcla::http
