/*
 * Splits "host:port" at the last colon, strips IPv6 brackets, checks the port and resolves the
 * host passively to the first endpoint returned.
 */
#include "http/listen_address.h"

#include <charconv>

#include <fmt/format.h>

namespace qcla::http {

using tcp = boost::asio::ip::tcp;

Result<tcp::endpoint> ResolveListenAddress(boost::asio::io_context& ioc,
                                           const std::string& address) {
  // The last colon, so "[::1]:8080" gives "[::1]" and "8080"; the bracket strip leaves "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("address {}: missing port", address));
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must parse: "80x" and "+80" fail, and 70000 parses but exceeds 65535.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return Fail(fmt::format("address {}: invalid port", address));
  }
  // An empty host, as in ":9090", binds every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code rec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, portText,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, rec);
  if (rec || results.empty()) {
    return Fail(fmt::format("address {}: {}", address, rec ? rec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

}  // namespace qcla::http
