#include "config/instance_identity.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "logging/logger.h"
#include "text/ascii_case.h"

namespace qcla {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultEndpoint = "http://169.254.169.254";
constexpr std::chrono::milliseconds kLookupLimit{3000};
// The token request gets at most this much of the limit: where the
// service does not answer it (a container behind a hop limit of 1), the
// plain request still has the rest.
constexpr std::chrono::milliseconds kTokenLimit{1000};
constexpr size_t kMaxAnswerBytes = 64 * 1024;
constexpr const char* kFailed = "Request to aws meta data server failed to get the instance id";
constexpr size_t kMaxIdLength = 64;

// The id goes into every record: only the shape of a real one ("i-" and
// hex digits, or a name of letters, digits and dashes) is taken, never
// whatever else answered at that address.
bool LooksLikeAnInstanceId(std::string_view answer) {
  if (answer.empty() || answer.size() > kMaxIdLength) return false;
  return std::all_of(answer.begin(), answer.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

struct Answer {
  bool ok = false;  // a response came and its body was read
  int status = 0;
  std::string body;
};

// One exchange, never past `deadline`.
Answer Exchange(http::Client& client, http::Method method, const std::string& url,
                const char* headerName, const std::string& headerValue,
                Clock::time_point deadline) {
  Answer answer;
  if (Clock::now() >= deadline) return answer;
  http::Request request;
  request.method = method;
  request.url = url;
  if (headerName != nullptr) request.headers = {{headerName, headerValue}};
  request.deadline = deadline;
  auto response = client.Exchange(request);
  if (!response) {
    LOG_TRACE("{}", response.error().message());
    return answer;
  }
  answer.ok = true;
  answer.status = response->status;
  answer.body = std::move(response->body);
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
  const auto start = Clock::now();
  const auto deadline = start + kLookupLimit;
  http::Client::Options options;
  options.timeout = kLookupLimit;
  options.maxRedirects = 0;
  options.maxReplyBytes = kMaxAnswerBytes;
  auto client = http::Client::Create(std::move(options));
  if (!client) {
    LOG_CRITICAL("{}", kFailed);
    return;
  }

  const std::string base = Endpoint();
  // A session token first; without one (old or token-less services) the
  // plain request is made.
  Answer token = Exchange(**client, http::Method::kPut, base + "/latest/api/token",
                          "X-aws-ec2-metadata-token-ttl-seconds", "21600",
                          std::min(deadline, start + kTokenLimit));
  // A token is sent back as a header value: one with control bytes (a line
  // break would start a header of the service's choosing) is not used.
  bool usable = std::none_of(token.body.begin(), token.body.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  bool withToken = token.ok && token.status == 200 && !token.body.empty() && usable;
  Answer id = Exchange(**client, http::Method::kGet, base + "/latest/meta-data/instance-id",
                       withToken ? "X-aws-ec2-metadata-token" : nullptr, token.body, deadline);
  // Only a real answer is an id: an error page must never become one.
  if (!id.ok || id.status != 200 || id.body.empty()) {
    LOG_CRITICAL("{}", kFailed);
    return;
  }
  if (!LooksLikeAnInstanceId(id.body)) {
    LOG_WARNING("The instance-metadata service's answer ({} bytes) is not an instance id; the "
                "instance id stays \"{}\"",
                id.body.size(), config.AwsInstanceId);
    return;
  }
  config.AwsInstanceId = std::move(id.body);
}

}  // namespace qcla
