// ServiceClient: the HTTP client of the log service, with the settings both
// requests share: 15 s per exchange as a whole, HTTP/1.1 with the
// connection kept between requests, no proxy from the environment, at most
// 10 redirects (301/302/303 become a GET without body, 307/308 repeat the
// POST with its body; never from https to http), gzip replies decoded,
// replies bounded at 64 KiB, TLS verified against the system's authorities
// plus an optional extra PEM bundle, and the host name.
//
// CheckConnection is the start-up connection check (POST base + "/ping/").
//
// Thread-safety: a ServiceClient is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qcla::delivery {

struct ServiceClientOptions {
  std::chrono::milliseconds timeout{15000};  // per exchange, redirects included
  std::string caFile;                        // extra authorities (PEM); empty: none
};

struct Reply {
  long status = 0;
  std::string body;  // empty unless asked for
  // Non-empty when a 301/302/303 redirect turned the POST into a GET
  // without body, so the body never reached the service; the text says so
  // in the shape of a transport error.
  std::string bodyDropped;
};

class ServiceClient {
 public:
  // Fails only when the extra authorities cannot be read.
  static Result<std::unique_ptr<ServiceClient>> Create(const ServiceClientOptions& options);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // POSTs a form body to `url`. A transport failure (no response: refused,
  // name lookup, TLS, time limit, too many redirects, a reply over the
  // bound, unusable URL) is an error whose text names the method, the URL
  // (without userinfo) and the cause. With `closeConnection` the request
  // says "Connection: close" and the connection is not kept; with
  // `readBody` the reply's (decoded) body is returned, otherwise it is
  // discarded.
  Result<Reply> PostForm(const std::string& url, std::string_view body, bool readBody,
                         bool closeConnection);

 private:
  struct Impl;
  explicit ServiceClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads the first JSON value of `body` as the reply to the connection
// check: its "error_message" ("" when absent or null), or nothing when the
// body is no such reply.
std::optional<std::string> DecodePingReply(const std::string& body);

// The connection check: succeeds when the service's reply carries an empty
// "error_message". The status code is not examined.
Status CheckConnection(const std::string& baseUrl, const std::string& apiKey,
                       const ServiceClientOptions& options = {});

}  // namespace qcla::delivery
