#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace qcla::http {
namespace {

// A URL is used only as it is written: whatever the URL library would
// read otherwise (a password with a raw "/", "?" or "#", a port past
// 65535 or left empty, a path not after a "/") is refused, and the error
// never shows the URL.
TEST(ParseUrlTest, TakesAUrlOnlyAsWritten) {
  struct Case {
    std::string url;
    std::string want;  // "host port target" or the error
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1 8080 /"},
      {"https://logs.example/base?q=1", "logs.example 443 /base?q=1"},
      {"http://u:p%2Fw@[::1]:65535/x", "::1 65535 /x"},
      {"http://localhost:pa/ss@127.0.0.1:8080",
       "unusable URL: the part before the host holds \"/\", \"?\" or \"#\" (write them as %2F, "
       "%3F and %23)"},
      {"http://u:pa?ss@127.0.0.1/",
       "unusable URL: the part before the host holds \"/\", \"?\" or \"#\" (write them as %2F, "
       "%3F and %23)"},
      {"http://u:pa#ss@127.0.0.1/",
       "unusable URL: the part before the host holds \"/\", \"?\" or \"#\" (write them as %2F, "
       "%3F and %23)"},
      {"http://127.0.0.1:84866/", "unusable URL: the port must be a number from 1 to 65535"},
      {"http://127.0.0.1:65536/", "unusable URL: the port must be a number from 1 to 65535"},
      {"http://127.0.0.1:0/", "unusable URL: the port must be a number from 1 to 65535"},
      {"http://127.0.0.1:/", "unusable URL: the port must be a number from 1 to 65535"},
      {"ftp://127.0.0.1/", "unusable URL: only http and https are spoken"},
      {"http:///x", "unusable URL: no host"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.url);
    std::string got = url ? url->host + " " + std::to_string(url->port) + " " + url->target
                          : url.error().message();
    EXPECT_EQ(got, c.want) << c.url;
    if (!url) {
      EXPECT_EQ(got.find("ss"), std::string::npos) << c.url;
      EXPECT_EQ(got.find("127.0.0.1"), std::string::npos) << c.url;
    }
  }
}

}  // namespace
}  // namespace qcla::http
