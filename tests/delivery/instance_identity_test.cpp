/*
 * Tests the instance id lookup, setInstanceId, against a scripted HttpTestServer that the metadata
 * endpoint variable points to. Each test builds a server whose handler answers the token PUT and
 * the id GET as its case dictates. RunAgainst then runs the lookup on a Config holding
 * "configured" and returns the id that results, the requests the server recorded and the captured
 * log. The cases check that only a well-formed answer replaces the id, that the token header goes
 * only with a usable token, and that every failure keeps "configured" and logs kFailed.
 */
#include "config/instance_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "delivery/http_test_server.h"
#include "delivery/ingest_service.h"

namespace qcla {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::SeenRequest;

constexpr char kFailed[] = "Request to aws meta data server failed to get the instance id";

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // The previous value is saved before the change, and a nullopt value unsets the variable; name_
  // keeps the pointer rather than a copy, so the name must outlive the object, as the string
  // literals used here do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the saved value, or unsets the name if it was unset before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Lookup {
  std::string id;
  std::vector<SeenRequest> requests;
  std::string log;
};

// Runs the lookup against `endpoint` with the configured id "configured".
Lookup RunAgainst(HttpTestServer& server, const std::string& endpoint,
                  const std::string& disabled = "false") {
  // The capture starts before the lookup runs; the returned Lookup is built while the variables
  // are still set, before the ScopedEnv destructors restore them.
  LogCapture log;
  // The default "false" lets the lookup run; the test of the disabled case passes "true" in
  // several spellings.
  ScopedEnv off("AWS_EC2_METADATA_DISABLED", disabled);
  ScopedEnv at("AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint);
  Config config;
  config.AwsInstanceId = "configured";
  setInstanceId(config);
  return Lookup{config.AwsInstanceId, server.requests(), log.text()};
}

TEST(InstanceIdentityTest, UsesOnlyARealAnswer) {
  struct Case {
    const char* name;
    int tokenStatus;
    std::string token;
    int idStatus;
    std::string idBody;
    std::string wantId;
    bool wantTokenSent;
  } cases[] = {
      {"token flow", 200, "tok-123", 200, "i-0abc", "i-0abc", true},
      {"token refused", 403, "forbidden", 200, "i-plain", "i-plain", false},
      {"token request unknown", 404, "", 200, "i-plain", "i-plain", false},
      {"empty token", 200, "", 200, "i-plain", "i-plain", false},
      {"token with a line break", 200, "tok\r\nX-Injected: 1", 200, "i-plain", "i-plain", false},
      {"error status", 200, "tok", 500, "<html>error</html>", "configured", true},
      {"not found", 405, "", 404, "Not Found", "configured", false},
      {"empty answer", 200, "tok", 200, "", "configured", true},
  };
  for (const Case& c : cases) {
    // A token request without the ttl header, or with a ttl other than "21600", gets a 400 and no
    // token, and any other request gets 400 "unexpected", so a case passes only when both requests
    // take the expected form.
    HttpTestServer server([&](const SeenRequest& r) {
      if (r.method == "PUT" && r.target == "/latest/api/token") {
        if (r.headers.count("x-aws-ec2-metadata-token-ttl-seconds") == 0 ||
            r.headers.at("x-aws-ec2-metadata-token-ttl-seconds") != "21600") {
          return CannedReply{400, "no ttl", {}};
        }
        return CannedReply{c.tokenStatus, c.token, {}};
      }
      if (r.method == "GET" && r.target == "/latest/meta-data/instance-id") {
        return CannedReply{c.idStatus, c.idBody, {}};
      }
      return CannedReply{400, "unexpected", {}};
    });
    // This endpoint ends in a slash, unlike the other tests, yet the handler still matches only
    // targets that begin "/latest/".
    Lookup got = RunAgainst(server, server.url() + "/");
    EXPECT_EQ(got.id, c.wantId) << c.name;
    // kFailed is logged exactly when the id stays "configured".
    EXPECT_EQ(got.log.find(kFailed) != std::string::npos, c.wantId == "configured") << c.name;
    // The GET is made in every case, even after a refused token: in "token refused" the 403 is
    // followed by a plain GET that still yields "i-plain".
    ASSERT_EQ(got.requests.size(), 2u) << c.name;
    EXPECT_EQ(got.requests[0].method, "PUT");
    EXPECT_EQ(got.requests[1].method, "GET");
    EXPECT_EQ(got.requests[1].body, "");
    auto token = got.requests[1].headers.find("x-aws-ec2-metadata-token");
    // The token header goes only with a 200 token that is neither empty nor holds a line break; an
    // error status on the GET still keeps "configured" even though the token was sent.
    EXPECT_EQ(token != got.requests[1].headers.end(), c.wantTokenSent) << c.name;
    if (c.wantTokenSent) {
      EXPECT_EQ(token->second, c.token);
    }
  }
}

TEST(InstanceIdentityTest, DisabledInAnyCaseSkipsTheLookupSilently) {
  for (const char* value : {"true", "TRUE", "True"}) {
    HttpTestServer server([](const SeenRequest&) { return CannedReply{200, "i-x", {}}; });
    Lookup got = RunAgainst(server, server.url(), value);
    EXPECT_EQ(got.id, "configured") << value;
    EXPECT_TRUE(got.requests.empty()) << value;
    // A disabled lookup writes nothing to the log, not even a warning.
    EXPECT_EQ(got.log, "") << value;
  }
}

TEST(InstanceIdentityTest, UnreachableServiceKeepsTheConfiguredId) {
  HttpTestServer server([](const SeenRequest&) { return CannedReply{200, "i-x", {}}; });
  std::string url = server.url();
  // requests() still works after Close, and stays empty because nothing connected.
  server.Close();  // connections are refused from now on
  Lookup got = RunAgainst(server, url);
  EXPECT_EQ(got.id, "configured");
  EXPECT_NE(got.log.find(std::string("CRITICAL  ")), std::string::npos);
  EXPECT_NE(got.log.find(kFailed), std::string::npos);
}

// Every record carries the id: an answer that is not 1 to 64 letters,
// digits and dashes is not taken, and a WARNING says so without the answer.
TEST(InstanceIdentityTest, OnlyAnAnswerShapedLikeAnIdIsTaken) {
  struct Case {
    const char* name;
    std::string idBody;
    bool taken;
  } cases[] = {
      {"an id", "i-0123456789abcdef0", true},
      {"64 characters", std::string(64, 'a'), true},
      {"65 characters", std::string(65, 'a'), false},
      {"a line feed", "i-0abc\n", false},
      {"quotes and a NUL", std::string("i-\"x\0y\"", 7), false},
      {"a page", std::string(60 * 1024, 'x') + "<html>", false},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const SeenRequest& r) {
      return CannedReply{200, r.method == "PUT" ? "tok" : c.idBody, {}};
    });
    Lookup got = RunAgainst(server, server.url());
    EXPECT_EQ(got.id, c.taken ? c.idBody : "configured") << c.name;
    bool warned = got.log.find("WARNING") != std::string::npos &&
                  got.log.find("is not an instance id; the instance id stays \"configured\"") !=
                      std::string::npos;
    // The warning is checked in both directions: it must appear for every rejected answer and
    // never for an accepted one.
    EXPECT_EQ(warned, !c.taken) << c.name << ": " << got.log;
    EXPECT_EQ(got.log.find(kFailed), std::string::npos) << c.name;
    if (!c.taken) {
      // A rejected answer is never echoed into the log.
      EXPECT_EQ(got.log.find(c.idBody), std::string::npos) << c.name;
    }
  }
}

// One 3 s limit covers the token request and the lookup together: two
// answers of 2 s each cannot both fit.
TEST(InstanceIdentityTest, OneTimeLimitCoversTheWholeLookup) {
  HttpTestServer server([](const SeenRequest& r) {
    // The fourth field is the delay, so each answer comes 2 s late.
    return CannedReply{200, r.method == "PUT" ? "tok" : "i-slow", {}, 2s};
  });
  Lookup got = RunAgainst(server, server.url());
  EXPECT_EQ(got.id, "configured");
  EXPECT_NE(got.log.find(kFailed), std::string::npos);
}

// The token request gets at most 1 s of the 3 s: a service that never
// answers it (a container behind a hop limit of 1) still gets the plain
// request in time. An answer over 64 KiB is no id.
TEST(InstanceIdentityTest, TheTokenRequestLeavesTimeAndAnswersAreBounded) {
  struct Case {
    const char* name;
    bool silentToken;
    std::string idBody;
    std::string wantId;
  } cases[] = {
      {"silent token request", true, "i-quiet", "i-quiet"},
      {"answer over the bound", false, std::string(64 * 1024 + 1, 'i'), "configured"},
  };
  for (const Case& c : cases) {
    HttpTestServer server([&](const SeenRequest& r) {
      if (r.method == "PUT") {
        CannedReply reply{200, "tok", {}};
        // A silent reply is still recorded but never answered; the connection ends only when the
        // server is destroyed at the end of the iteration.
        reply.silent = c.silentToken;
        return reply;
      }
      return CannedReply{200, c.idBody, {}};
    });
    Lookup got = RunAgainst(server, server.url());
    EXPECT_EQ(got.id, c.wantId) << c.name;
    EXPECT_EQ(got.log.find(kFailed) != std::string::npos, c.wantId == "configured") << c.name;
    ASSERT_EQ(got.requests.size(), 2u) << c.name;
    EXPECT_EQ(got.requests[1].method, "GET") << c.name;
    // With a silent token request the GET goes without a token, while the answer over the bound
    // still came after a usable token.
    EXPECT_EQ(got.requests[1].headers.count("x-aws-ec2-metadata-token"), c.silentToken ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qcla
