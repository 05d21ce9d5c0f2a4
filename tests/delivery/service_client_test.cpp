#include "delivery/service_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "delivery/http_test_server.h"
#include "delivery/ingest_service.h"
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

std::string Gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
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
  ASSERT_TRUE(CheckConnection(server.url() + "/", "k+y z/1").ok());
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
  EXPECT_FALSE(scheme.ok()) << "only http and https are spoken";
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

// A reply is read up to 64 KiB, before and after decoding; the ingest
// reply's body is not needed, so only its status counts.
TEST(ServiceClientTest, RepliesAreBounded) {
  const size_t kBound = 64 * 1024;
  auto padded = [](size_t size) {
    std::string body = R"({"error_message":""})";
    body.resize(size, ' ');
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    bool readBody;
    std::string wantError;  // "" for a reply with status 200
  } cases[] = {
      {"at the bound", padded(kBound), false, true, ""},
      {"over the bound", padded(kBound + 1), false, true, "reply body larger than 64 KiB"},
      {"zipped, over the bound once decoded", padded(1 << 20), true, true,
       "reply body larger than 64 KiB once decoded"},
      {"ingest reply over the bound", padded(1 << 20), false, false, ""},
      // Past the parser's default bound of 8 MiB a 200 still is a 200.
      {"ingest reply over 8 MiB", padded(9 << 20), false, false, ""},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const SeenRequest&) {
      CannedReply reply = Json(200, c.gzip ? Gzip(c.body) : c.body);
      if (c.gzip) reply.headers.emplace_back("Content-Encoding", "gzip");
      return reply;
    });
    auto client = ServiceClient::Create({});
    ASSERT_TRUE(client);
    std::string url = server.url() + "/ping/";
    auto reply = (*client)->PostForm(url, "apiKey=a", c.readBody, false);
    if (c.wantError.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->status, 200) << c.name;
      EXPECT_EQ(reply->body.size(), c.readBody ? c.body.size() : 0u) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message(), "Post \"" + url + "\": " + c.wantError) << c.name;
    }
  }
}

// The account key may ride in the URL's userinfo: it is sent as Basic
// credentials, but no log line (TRACE included) and no error text shows it.
TEST(ServiceClientTest, TheUrlsPasswordStaysOutOfLogsAndErrors) {
  testing::LogCapture log;
  ASSERT_TRUE(logging::ApplyLevelSpec("<root>=TRACE").ok());
  HttpTestServer server([](const SeenRequest& r) {
    if (r.target == "/ping/") return CannedReply{307, "", {{"Location", "/ping/again/"}}};
    return Json(200, R"({"error_message":"nope"})");
  });
  std::string withPassword = "http://user:s3cret@127.0.0.1:" + std::to_string(server.port());
  Status refusedByService = CheckConnection(withPassword, "key");
  EXPECT_EQ(refusedByService.message(), "Test connection to Quv Cloud Log \"" + server.url() +
                                             "/ping/\" failed, reason: nope");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["authorization"], "Basic dXNlcjpzM2NyZXQ=");
  EXPECT_EQ(seen[1].headers["authorization"], "Basic dXNlcjpzM2NyZXQ=") << "same host";

  std::string closed = "http://user:s3cret@127.0.0.1:" + std::to_string(testing::FreePort());
  Status refused = CheckConnection(closed, "key");
  EXPECT_NE(refused.message().find("connection refused"), std::string::npos) << refused.message();
  for (const std::string& text : {refusedByService.message(), refused.message(), log.text()}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  EXPECT_NE(log.text().find("TRACE"), std::string::npos) << "the client wrote no TRACE line";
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
  EXPECT_TRUE(got.ok()) << got.message();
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
        " -extfile ext.cnf -out server.pem;"
        "printf 'subjectAltName=DNS:other.test\\n' > other.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile other.cnf -out other.pem;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -out nosan.pem";
    std::string cmd = "sh -c \"" + script + "\" >'" + d + "/openssl.log' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << testing::ReadFile(dir / "openssl.log");
  }
  testing::TempDir dir;
};

TEST_F(TlsTest, VerifiesAgainstTheExtraAuthority) {
  HttpTestServer server([](const SeenRequest&) { return Json(200, kOk); },
                        testing::TlsFiles{dir / "server.pem", dir / "server.key"});
  ServiceClientOptions trusted;
  trusted.caFile = dir / "ca.pem";
  Status ok = CheckConnection(server.url(), "key", trusted);
  EXPECT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(server.requests().size(), 1u);

  Status untrusted = CheckConnection(server.url(), "key");
  EXPECT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.message().rfind("Post \"" + server.url() + "/ping/\": ", 0), 0u);

  // The certificate names 127.0.0.1 and localhost only.
  std::string otherName = "https://127.0.0.2:" + std::to_string(server.port());
  EXPECT_FALSE(CheckConnection(otherName, "key", trusted).ok());
  EXPECT_EQ(server.requests().size(), 1u);

  ServiceClientOptions missing;
  missing.caFile = dir / "absent.pem";
  Status unreadable = CheckConnection(server.url(), "key", missing);
  EXPECT_EQ(unreadable.message().rfind("tls_ca_file: open ", 0), 0u) << unreadable.message();
}

// The system's authorities come from its hashed certificate directory,
// or from the places SSL_CERT_DIR and SSL_CERT_FILE name.
TEST_F(TlsTest, TrustsTheSystemsAuthorities) {
  std::string hashed = dir / "hashed";
  std::string cmd = "mkdir '" + hashed + "' && cp '" + (dir / "ca.pem") + "' '" + hashed +
                    "/' && openssl rehash '" + hashed + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  HttpTestServer server([](const SeenRequest&) { return Json(200, kOk); },
                        testing::TlsFiles{dir / "server.pem", dir / "server.key"});
  struct Case {
    const char* variable;
    std::string value;
  } cases[] = {{"SSL_CERT_DIR", hashed}, {"SSL_CERT_FILE", dir / "ca.pem"}};
  for (const Case& c : cases) {
    setenv(c.variable, c.value.c_str(), 1);
    Status got = CheckConnection(server.url(), "key");
    unsetenv(c.variable);
    EXPECT_TRUE(got.ok()) << c.variable << ": " << got.message();
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// Names are checked as names (with SNI), and a certificate made out to
// another host is refused whatever authority signed it.
TEST_F(TlsTest, ChecksTheHostName) {
  ServiceClientOptions trusted;
  trusted.caFile = dir / "ca.pem";
  struct Case {
    const char* certificate;
    std::string wantError;  // "" for success
  } cases[] = {
      {"server.pem", ""},
      {"other.pem", "TLS verification failed: hostname mismatch"},
      // CN=localhost, but no subjectAltName: the subject names no host.
      {"nosan.pem", "TLS verification failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    HttpTestServer server([](const SeenRequest&) { return Json(200, kOk); },
                          testing::TlsFiles{dir / c.certificate, dir / "server.key"});
    std::string url = "https://localhost:" + std::to_string(server.port());
    Status got = CheckConnection(url, "key", trusted);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.serverNames(), std::vector<std::string>{"localhost"});
    } else {
      EXPECT_EQ(got.message(), "Post \"" + url + "/ping/\": " + c.wantError);
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// The body carries the account key: a redirect never takes it off TLS.
TEST_F(TlsTest, NeverFollowsARedirectToHttp) {
  HttpTestServer plain([](const SeenRequest&) { return CannedReply{200, "", {}}; });
  HttpTestServer server(
      [&](const SeenRequest&) { return CannedReply{307, "", {{"Location", plain.url() + "/in/"}}}; },
      testing::TlsFiles{dir / "server.pem", dir / "server.key"});
  ServiceClientOptions trusted;
  trusted.caFile = dir / "ca.pem";
  auto client = ServiceClient::Create(trusted);
  ASSERT_TRUE(client) << client.error().message();
  std::string url = server.url() + "/ingest/";
  auto reply = (*client)->PostForm(url, "apiKey=secret", false, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Post \"" + url +
                                         "\": refused to follow a redirect from https to http (\"" +
                                         plain.url() + "/in/\")");
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace qcla::delivery
