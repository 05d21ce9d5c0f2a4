#include "delivery/service_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "sys/curl_support.h"
#include "delivery/batch_encoder.h"

namespace qcla::delivery {

namespace {

constexpr const char* kUserAgent = "QuvCloudLogAgent";

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Error::FromErrno("open", path));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Fail(Error::FromErrno("read", path));
  return ss.str();
}

// Setting CURLOPT_CAINFO_BLOB would replace the system's bundle, so the
// extra authorities are appended to a copy of it.
Result<std::string> CombinedAuthorities(const std::string& extraFile) {
  std::string bundle;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->cainfo != nullptr) {
    if (auto system = ReadWhole(info->cainfo)) bundle = std::move(*system);
  }
  auto extra = ReadWhole(extraFile);
  if (!extra) return Fail(Error::Msg(fmt::format("tls_ca_file: {}", extra.error().message())));
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle += *extra;
  return bundle;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

struct ServiceClient::Impl {
  curl::EasyPtr curl;
  ClientOptions options;
  std::string authorities;  // combined PEM bundle; empty: the system's alone
  char errorText[CURL_ERROR_SIZE] = {};
};

ServiceClient::ServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceClient::~ServiceClient() = default;

Result<std::unique_ptr<ServiceClient>> ServiceClient::Create(const ClientOptions& options) {
  curl::GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!options.caFile.empty()) {
    auto bundle = CombinedAuthorities(options.caFile);
    if (!bundle) return Fail(bundle.error());
    impl->authorities = std::move(*bundle);
  }
  impl->curl.reset(curl_easy_init());
  if (!impl->curl) return Fail("curl_easy_init failed");
  return std::unique_ptr<ServiceClient>(new ServiceClient(std::move(impl)));
}

Result<Reply> ServiceClient::PostForm(const std::string& url, std::string_view body,
                                      bool readBody, bool closeConnection) {
  CURL* c = impl_->curl.get();
  curl_easy_reset(c);
  curl::SlistPtr headers;
  auto add = [&headers](const char* h) { headers.reset(curl_slist_append(headers.release(), h)); };
  add("Content-Type: application/x-www-form-urlencoded");
  add("Accept:");  // only the headers the service expects
  add("Expect:");  // no 100-continue round trip for large batches
  if (closeConnection) add("Connection: close");

  Reply reply;
  impl_->errorText[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Proxy variables of the environment are ignored: always connect directly.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // libcurl's own redirect rules are the wanted ones: 301/302/303 switch a
  // POST to a GET without body, 307/308 repeat it with its body.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->authorities.empty()) {
    curl_blob blob{impl_->authorities.data(), impl_->authorities.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (closeConnection) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->errorText);
  if (readBody) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::CollectInto);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  }

  CURLcode rc = curl_easy_perform(c);
  // The handle must not keep pointers to this call's buffers.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string cause = impl_->errorText[0] != '\0' ? impl_->errorText : curl_easy_strerror(rc);
    return Fail(fmt::format("Post \"{}\": {}", url, cause));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::optional<std::string> DecodePingReply(const std::string& body) {
  namespace json = boost::json;
  json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return std::nullopt;
  json::value v = parser.release();
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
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
                       const ClientOptions& options) {
  std::string url = fmt::format("{}/ping/", baseUrl);
  auto client = ServiceClient::Create(options);
  if (!client) return client.error();
  auto reply = (*client)->PostForm(url, PingBody(apiKey), /*readBody=*/true,
                                   /*closeConnection=*/false);
  if (!reply) return reply.error();
  std::optional<std::string> message = DecodePingReply(reply->body);
  if (!message) return Error::Msg("Unable to decode the response from QUV Cloud Log");
  if (!message->empty()) {
    return Error::Msg(
        fmt::format("Test connection to Quv Cloud Log \"{}\" failed, reason: {}", url, *message));
  }
  return {};
}

}  // namespace qcla::delivery
