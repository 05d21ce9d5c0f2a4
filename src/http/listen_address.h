// The address a local HTTP endpoint listens on (the intake endpoint, the
// metrics endpoint): "host:port", the host a name or an address (IPv6 in
// brackets), an empty host meaning every interface, port 0 a free one.
//
// Thread-safety: a free function; the io_context is only used to resolve.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace qcla::http {

// The endpoint to bind for `address`; the error text names the address
// and what is wrong with it ("address X: missing port", "... invalid port",
// or the resolver's reason).
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(
    boost::asio::io_context& ioc, const std::string& address);

}  // namespace qcla::http
