#include "delivery/service_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "delivery/http_test_server.h"
#include "support/fixtures.h"

namespace qcla::delivery {
namespace {

using testing::CannedReply;
using testing::HttpTestServer;
using testing::SeenRequest;

constexpr char kOk[] = R"({"success":true,"error_message":""})";

CannedReply Json(int status, std::string body) {
  return CannedReply{status, std::move(body), {{"Content-Type", "application/json"}}};
}

TEST(ConnectionCheckTest, ReplyDecides) {
  struct Case {
    int status;
    std::string body;
    std::string wantError;  // "" for success; "URL" stands for the check URL
  } cases[] = {
      {200, kOk, ""},
      {500, kOk, ""},  // the status is not examined
      {200, R"({"success":false})", ""},
      {200, R"({"success":false,"error_message":null})", ""},
      {200, R"({"error_message":"","other":[1,2]} trailing <html>)", ""},
      {200, R"({"success":false,"error_message":"Invalid API key"})",
       "Test connection to Quv Cloud Log \"URL\" failed, reason: Invalid API key"},
      {502, "<html>Bad gateway</html>", "Unable to decode the response from QUV Cloud Log"},
      {200, "", "Unable to decode the response from QUV Cloud Log"},
      {200, "[1,2]", "Unable to decode the response from QUV Cloud Log"},
      {200, R"({"success":"yes"})", "Unable to decode the response from QUV Cloud Log"},
      {200, R"({"error_message":5})", "Unable to decode the response from QUV Cloud Log"},
      {200, R"({"error_message":"cut)", "Unable to decode the response from QUV Cloud Log"},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const SeenRequest&) { return Json(c.status, c.body); });
    std::string want = c.wantError;
    if (auto at = want.find("URL"); at != std::string::npos) {
      want.replace(at, 3, server.url() + "/ping/");
    }
    Status got = CheckConnection(server.url(), "key");
    EXPECT_EQ(got.message(), want) << "reply " << c.status << " " << c.body;
  }
}

TEST(ConnectionCheckTest, SendsTheFormWithTheAgentsHeaders) {
  HttpTestServer server([](const SeenRequest&) { return Json(200, kOk); });
  ASSERT_FALSE(CheckConnection(server.url() + "/", "k+y z/1"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "//ping/");  // a base URL ending in a slash
  EXPECT_EQ(seen[0].body, "apiKey=k%2By+z%2F1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].headers["user-agent"], "QuvCloudLogAgent");
  EXPECT_EQ(seen[0].headers["accept-encoding"], "gzip");
  EXPECT_EQ(seen[0].headers.count("accept"), 0u);
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST(ConnectionCheckTest, TransportFailuresNameTheUrl) {
  int port = testing::FreePort();  // nothing listens there
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Status refused = CheckConnection(base, "key");
  EXPECT_EQ(refused.message().rfind("Post \"" + base + "/ping/\": ", 0), 0u) << refused.message();
  EXPECT_GT(refused.message().size(), base.size() + 16);  // a cause follows

  Status unusable = CheckConnection("", "key");
  EXPECT_EQ(unusable.message().rfind("Post \"/ping/\": ", 0), 0u) << unusable.message();
  Status scheme = CheckConnection("ftp://127.0.0.1:1", "key");
  EXPECT_TRUE(scheme) << "only http and https are spoken";
}

TEST(ConnectionCheckTest, DecodesAGzipReply) {
  const std::string zipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xab\x56\x2a\x2e\x4d\x4e\x4e\x2d\x2e\x56\xb2\x4a"
      "\x4b\xcc\x29\x4e\xd5\x51\x4a\x2d\x2a\xca\x2f\x8a\xcf\x05\x0a\x25\xa6\xa7\x2a\x59\x29\x55"
      "\x65\x16\x14\xa4\xa6\x28\x14\xa5\x16\xe4\x54\x2a\xd5\x02\x00\x93\x89\xa4\x67\x30\x00\x00"
      "\x00",
      67);
  HttpTestServer server([&](const SeenRequest&) {
    return CannedReply{200, zipped, {{"Content-Encoding", "gzip"}}};
  });
  EXPECT_EQ(CheckConnection(server.url(), "key").message(),
            "Test connection to Quv Cloud Log \"" + server.url() +
                "/ping/\" failed, reason: zipped reply");
}

TEST(ServiceClientTest, RedirectsKeepOrDropThePost) {
  struct Case {
    int status;
    std::string wantMethod;
    std::string wantBody;
  } cases[] = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""},
      {307, "POST", "apiKey=a&messages=%5B%5D"}, {308, "POST", "apiKey=a&messages=%5B%5D"},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const SeenRequest& r) {
      if (r.target == "/ingest/") return CannedReply{c.status, "", {{"Location", "/moved/"}}};
      return CannedReply{200, "done", {}};
    });
    auto client = ServiceClient::Create({});
    ASSERT_TRUE(client);
    auto reply = (*client)->PostForm(server.url() + "/ingest/", "apiKey=a&messages=%5B%5D",
                                     /*readBody=*/true, /*closeConnection=*/true);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "done");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers["connection"], "close");
    EXPECT_EQ(seen[1].target, "/moved/");
    EXPECT_EQ(seen[1].method, c.wantMethod) << c.status;
    EXPECT_EQ(seen[1].body, c.wantBody) << c.status;
  }
}

TEST(ServiceClientTest, StopsAfterTenRedirects) {
  std::atomic<int> hops{0};
  HttpTestServer server([&](const SeenRequest&) {
    return CannedReply{307, "", {{"Location", "/hop/" + std::to_string(++hops)}}};
  });
  auto client = ServiceClient::Create({});
  ASSERT_TRUE(client);
  std::string url = server.url() + "/ingest/";
  auto reply = (*client)->PostForm(url, "x=1", false, true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message().rfind("Post \"" + url + "\": ", 0), 0u);
  EXPECT_EQ(server.requests().size(), 11u);  // the first request and ten redirects
}

TEST(ServiceClientTest, IgnoresProxyVariables) {
  HttpTestServer server([](const SeenRequest&) { return Json(200, kOk); });
  std::string proxy = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, proxy.c_str(), 1);
  }
  Status got = CheckConnection(server.url(), "key");
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  EXPECT_FALSE(got) << got.message();
  EXPECT_EQ(server.requests().size(), 1u);
}

// A private authority made for this test: the service is trusted only
// through tls_ca_file, and the host name must match the certificate.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir.path();
    std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=qcla-test-ca -keyout ca.key -out ca.pem;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj /CN=localhost -keyout server.key -out server.csr;"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem";
    std::string cmd = "sh -c \"" + script + "\" >'" + d + "/openssl.log' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << testing::ReadFile(dir / "openssl.log");
  }
  testing::TempDir dir;
};

TEST_F(TlsTest, VerifiesAgainstTheExtraAuthority) {
  HttpTestServer server([](const SeenRequest&) { return Json(200, kOk); },
                        testing::TlsFiles{dir / "server.pem", dir / "server.key"});
  ClientOptions trusted;
  trusted.caFile = dir / "ca.pem";
  Status ok = CheckConnection(server.url(), "key", trusted);
  EXPECT_FALSE(ok) << ok.message();
  EXPECT_EQ(server.requests().size(), 1u);

  Status untrusted = CheckConnection(server.url(), "key");
  EXPECT_TRUE(untrusted);
  EXPECT_EQ(untrusted.message().rfind("Post \"" + server.url() + "/ping/\": ", 0), 0u);

  // The certificate names 127.0.0.1 and localhost only.
  std::string otherName = "https://127.0.0.2:" + std::to_string(server.port());
  EXPECT_TRUE(CheckConnection(otherName, "key", trusted));
  EXPECT_EQ(server.requests().size(), 1u);

  ClientOptions missing;
  missing.caFile = dir / "absent.pem";
  Status unreadable = CheckConnection(server.url(), "key", missing);
  EXPECT_EQ(unreadable.message().rfind("tls_ca_file: open ", 0), 0u) << unreadable.message();
}

}  // namespace
}  // namespace qcla::delivery
