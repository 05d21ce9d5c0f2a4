#include "config/instance_identity.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "sys/curl_support.h"
#include "logging/logger.h"
#include "text/ascii_case.h"

namespace qcla {

namespace {

constexpr const char* kDefaultEndpoint = "http://169.254.169.254";
constexpr std::chrono::milliseconds kLookupLimit{3000};
constexpr const char* kFailed = "Request to aws meta data server failed to get the instance id";

struct Answer {
  bool ok = false;  // a response came and its body was read
  long status = 0;
  std::string body;
};

// One exchange, never past `deadline`.
Answer Exchange(const std::string& url, bool put, const char* header,
                std::chrono::steady_clock::time_point deadline) {
  Answer answer;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return answer;
  curl::EasyPtr handle(curl_easy_init());
  if (!handle) return answer;
  curl::SlistPtr headers;
  if (header != nullptr) headers.reset(curl_slist_append(nullptr, header));
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (put) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::CollectInto);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(c) != CURLE_OK) return answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.ok = true;
  return answer;
}

bool LookupDisabled() {
  const char* v = std::getenv("AWS_EC2_METADATA_DISABLED");
  if (v == nullptr) return false;
  return text::Lower(v) == "true";
}

std::string Endpoint() {
  const char* v = std::getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  std::string base = v != nullptr && *v != '\0' ? v : kDefaultEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

void setInstanceId(Config& config) {
  if (LookupDisabled()) return;
  curl::GlobalInit();

  const std::string base = Endpoint();
  const auto deadline = std::chrono::steady_clock::now() + kLookupLimit;
  // A session token first; without one (old or token-less services) the
  // plain request is made.
  Answer token = Exchange(base + "/latest/api/token", /*put=*/true,
                          "X-aws-ec2-metadata-token-ttl-seconds: 21600", deadline);
  std::string tokenHeader;
  // A token is sent back as a header value: one with control bytes (a line
  // break would start a header of the service's choosing) is not used.
  bool usable = std::none_of(token.body.begin(), token.body.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (token.ok && token.status == 200 && !token.body.empty() && usable) {
    tokenHeader = "X-aws-ec2-metadata-token: " + token.body;
  }
  Answer id = Exchange(base + "/latest/meta-data/instance-id", /*put=*/false,
                       tokenHeader.empty() ? nullptr : tokenHeader.c_str(), deadline);
  // Only a real answer is an id: an error page must never become one.
  if (!id.ok || id.status != 200 || id.body.empty()) {
    LOG_CRITICAL("{}", kFailed);
    return;
  }
  config.AwsInstanceId = std::move(id.body);
}

}  // namespace qcla
