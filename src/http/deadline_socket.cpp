/*
 * Gives a non-blocking TCP socket deadline-bound connect, read and write by waiting in poll().
 * read_some and write_some retry after wait() whenever the socket would block.
 */
#include "http/deadline_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/check.h"

namespace qcla::http {

using boost::system::error_code;

void DeadlineSocket::connect(const boost::asio::ip::tcp::endpoint& endpoint, error_code& ec) {
  QCLA_DCHECK(!socket_.is_open());
  socket_.open(endpoint.protocol(), ec);
  if (ec) return;
  // Non-blocking first, so the connect below returns EINPROGRESS instead of waiting.
  socket_.non_blocking(true, ec);
  if (ec) return;
  // Asio's own blocking connect waits without a limit: connect by hand.
  if (::connect(socket_.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    ec = {};
    return;
  }
  if (errno != EINPROGRESS) {
    ec = error_code(errno, boost::system::system_category());
    return;
  }
  if (!wait(/*forWrite=*/true, ec)) return;
  int err = 0;
  socklen_t len = sizeof err;
  // Once the socket is writable, SO_ERROR holds the connect's outcome: zero, or the errno it
  // failed with.
  if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  ec = err == 0 ? error_code() : error_code(err, boost::system::system_category());
}

bool DeadlineSocket::wait(bool forWrite, error_code& ec) {
  for (;;) {
    // Rounded up, so 0.3 ms left still polls for 1 ms rather than timing out early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      ec = boost::beast::error::timeout;
      return false;
    }
    pollfd p{socket_.native_handle(), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    // At most 60 seconds per poll; a longer wait, or EINTR, loops and recomputes what is left.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n > 0) {
      ec = {};
      return true;  // ready, or an error the next call reports
    }
    if (n < 0 && errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

}  // namespace qcla::http
