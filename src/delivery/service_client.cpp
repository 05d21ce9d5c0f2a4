/*
 * Builds the log service's HTTP client and runs the start-up connection check. Create wraps an
 * http::Client, configured from the options, in a ServiceClient. PostForm sends one form POST
 * through it and copies status, body and bodyDropped into a Reply. CheckConnection makes its own
 * client, posts the ping body to base + "/ping/", and hands the reply to DecodePingReply, whose
 * error_message decides the outcome.
 */
#include "delivery/service_client.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "delivery/batch_encoder.h"
#include "http/client.h"
#include "text/url_redact.h"

namespace qcla::delivery {

namespace {

constexpr const char* kUserAgent = "QuvCloudLogAgent";

}  // namespace

struct ServiceClient::Impl {
  std::unique_ptr<http::Client> http;
};

ServiceClient::ServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceClient::~ServiceClient() = default;

// Only timeout and caFile come from the options; the user agent and gzip acceptance are fixed, and
// any failure of http::Client::Create is returned unchanged.
Result<std::unique_ptr<ServiceClient>> ServiceClient::Create(const ServiceClientOptions& options) {
  http::Client::Options o;
  o.timeout = options.timeout;
  o.caFile = options.caFile;
  o.userAgent = kUserAgent;
  o.acceptGzip = true;
  auto client = http::Client::Create(std::move(o));
  if (!client) return Fail(client.error());
  auto impl = std::make_unique<Impl>();
  impl->http = std::move(*client);
  return std::unique_ptr<ServiceClient>(new ServiceClient(std::move(impl)));
}

Result<Reply> ServiceClient::PostForm(const std::string& url, std::string_view body,
                                      bool readBody, bool closeConnection) {
  http::Request request;
  request.method = http::Method::kPost;
  request.url = url;
  request.body = body;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.closeConnection = closeConnection;
  request.readBody = readBody;
  // A transport error becomes the Result's error; a response of any status, even one whose body a
  // redirect dropped, is a Reply.
  auto response = impl_->http->Exchange(request);
  if (!response) return Fail(response.error());
  return Reply{response->status, std::move(response->body), std::move(response->bodyDropped)};
}

std::optional<std::string> DecodePingReply(const std::string& body) {
  namespace json = boost::json;
  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value; if the body is incomplete, finish reports it,
  // so an error or an unfinished parse yields nothing.
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return std::nullopt;
  json::value v = parser.release();
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  // "success" may be absent, null or a bool and is otherwise ignored; e.g. {"success":"yes"} is
  // undecodable.
  if (const json::value* s = o.if_contains("success"); s && !s->is_null() && !s->is_bool()) {
    return std::nullopt;
  }
  std::string message;
  if (const json::value* m = o.if_contains("error_message"); m && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    message = std::string(m->as_string());
  }
  return message;
}

Status CheckConnection(const std::string& baseUrl, const std::string& apiKey,
                       const ServiceClientOptions& options) {
  std::string url = fmt::format("{}/ping/", baseUrl);
  auto client = ServiceClient::Create(options);
  if (!client) return client.error();
  auto reply = (*client)->PostForm(url, PingBody(apiKey), /*readBody=*/true,
                                   /*closeConnection=*/false);
  if (!reply) return reply.error();
  std::optional<std::string> message = DecodePingReply(reply->body);
  if (!message) return Error::Msg("Unable to decode the response from QUV Cloud Log");
  // E.g. {"error_message":"bad key"} fails with that reason, while {} or {"error_message":null}
  // pass.
  if (!message->empty()) {
    return Error::Msg(
        fmt::format("Test connection to Quv Cloud Log \"{}\" failed, reason: {}",
                    text::StripUserinfo(url), *message));
  }
  return {};
}

}  // namespace qcla::delivery
