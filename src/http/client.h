// Client: the agent's HTTP/1.1 client, for the log service and the
// instance-metadata service alike. Blocking: each Exchange runs on the
// caller's thread, within one deadline for the whole exchange (connecting,
// sending, redirects, the reply; the name lookup is bounded by the system
// resolver's own time-outs instead); no thread or event loop of its own.
//
// One connection is kept between exchanges when the server allows it and
// opened afresh after any error. A kept connection that the server closed
// meanwhile is replaced before use; when that shows only once the request
// is sent (nothing of a reply came back, or the request could not be
// written), the request goes once more on a new connection, as a server
// that dropped an idle connection never handled it.
//
// Redirects (301, 302, 303, 307, 308) are followed up to a limit: 301, 302
// and 303 turn a POST into a GET without body (Response::bodyDropped says
// so), 307 and 308 repeat it within the origin (scheme, host, port) only;
// a 307 or 308 to another origin, a redirect from https to http and one
// without a Location fail the exchange. Proxy variables of the environment
// are never read. Replies are bounded: what is not body (header, chunk
// lines, trailers) to 64 KiB together, the body as the options say, gzip
// and deflate bodies once decoded too. A body past its bound that is not
// needed is not read: the status is the answer.
//
// Thread-safety: a Client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qcla::http {

enum class Method { kGet, kPost, kPut };

struct Request {
  Method method = Method::kGet;
  std::string url;
  std::string_view body;  // must outlive the Exchange
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  bool closeConnection = false;  // "Connection: close", and nothing is kept
  bool readBody = true;          // false: the body is discarded
  // The end of the exchange; none: now + Client::Options::timeout.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Response {
  int status = 0;
  std::string body;  // decoded; empty unless readBody
  // Non-empty when a redirect turned the POST into a GET without body:
  // the request's body never reached the final URL. Says which redirect.
  std::string bodyDropped;
};

class Client {
 public:
  struct Options {
    std::chrono::milliseconds timeout{15000};  // per exchange, redirects included
    std::string caFile;                        // extra authorities (PEM); empty: none
    int maxRedirects = 10;                     // 0: a redirect is returned as the reply
    size_t maxReplyBytes = 64 * 1024;          // reply body, before and after decoding
    std::string userAgent;                     // empty: no User-Agent header
    bool acceptGzip = false;                   // sends "Accept-Encoding: gzip"
  };

  // Fails only when the extra authorities cannot be read or used.
  static Result<std::unique_ptr<Client>> Create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and returns the final reply. A transport failure (no
  // reply: unusable URL, name not resolved, refused, TLS, time limit,
  // too many redirects, a redirect not followed, a reply over the bound)
  // is an error whose text reads `Post "URL": cause`, the URL without its
  // userinfo.
  Result<Response> Exchange(const Request& request);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qcla::http
