// The address a local HTTP endpoint listens on (the intake endpoint, the
// metrics endpoint): "host:port", the host a name or an address (IPv6 in
// brackets), an empty host meaning every interface, port 0 a free one.
//
// Thread-safety: a free function; the io_context is only used to resolve.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include "core/error.h"

namespace qcla::http {

// The endpoint to bind for `address`; the error text names the address
// and what is wrong with it ("address X: missing port", "... invalid port",
// or the resolver's reason).
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(
    boost::asio::io_context& ioc, const std::string& address);

// Opens `acceptor` on `address` and listens; returns the bound port. On
// failure the acceptor is left closed and the error names the address
// ("listen X: reason"). `Acceptor` is a TCP acceptor of any executor.
template <class Acceptor>
[[nodiscard]] Result<int> Listen(Acceptor& acceptor, boost::asio::io_context& ioc,
                                 const std::string& address) {
  auto endpoint = ResolveListenAddress(ioc, address);
  if (!endpoint) return Fail(endpoint.error());
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) {
    // A restart must not wait for the last run's connections to time out.
    boost::system::error_code ignored;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ignored);
    acceptor.bind(*endpoint, ec);
  }
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    auto bound = acceptor.local_endpoint(ec);
    if (!ec) return static_cast<int>(bound.port());
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return Fail(fmt::format("listen {}: {}", address, ec.message()));
}

}  // namespace qcla::http
