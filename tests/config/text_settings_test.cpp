// Settings where text is expected, from every file type: a number or
// boolean is the text it was written as, a list or mapping is an error that
// names the key and never the value, and a quoted value left open is a
// parse error with its place.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/new_config.h"
#include "support/fixtures.h"

namespace qcla {
namespace {

// The configuration loaded from one file of type `ext`: the fields that
// hold text, or the error.
std::string LoadText(const std::string& ext, const std::string& content) {
  testing::TempDir dir;
  std::string path = dir / ("config." + ext);
  testing::WriteFile(path, content);
  ProcessContext process;
  process.args = {"-c", path};
  process.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  process.hostname = "os-host";
  auto config = NewConfigFromEnv(process);
  if (!config) return "error: " + config.error().message();
  std::string out = fmt::format("apiKey={} host={}", config->ApiKey(), config->Hostname);
  for (const auto& r : config->RDSSlowQueryInstances)
    out += fmt::format(" rds={}|{}|{}", r.Host, r.User, r.Password);
  return out;
}

TEST(TextSettingsTest, ScalarsAreTheirWrittenTextAndListsAreRefused) {
  struct Case {
    std::string ext, content, want;
  } cases[] = {
      // Numbers and booleans where text is expected.
      {"yaml", "api_key: 123456\n", "apiKey=123456 host=os-host"},
      {"yaml", "api_key: 0123\nhostname: yes\n", "apiKey=0123 host=yes"},
      {"yaml", "api_key: 1.50\nHostname: 1e3\n", "apiKey=1.50 host=1e3"},
      {"yaml",
       "rds_slow_queries_instances:\n  - host: db\n    user: 7\n    password: 123456\n",
       "apiKey= host=os-host rds=db|7|123456"},
      {"yaml", "RDSSlowQueryInstances:\n  - Host: db\n    Password: 0x1F\n",
       "apiKey= host=os-host rds=db||0x1F"},
      {"toml", "api_key = 0x1F\nhostname = true\n", "apiKey=0x1F host=true"},
      {"toml", "api_key = 1_000.50\n", "apiKey=1_000.50 host=os-host"},
      {"json", "{\"api_key\": 12345678901234567890, \"hostname\": false}",
       "apiKey=12345678901234567890 host=false"},
      {"json", "{\"api_key\": 123456}", "apiKey=123456 host=os-host"},
      {"json", "{\"api_key\": 1.50, \"x\": [\"7\", 2], \"hostname\": 1e3}", "apiKey=1.50 host=1e3"},
      // A key given twice: the numbers cannot be told apart, so the value's own form.
      {"json", "{\"api_key\": 1.50, \"api_key\": 2.50}", "apiKey=2.5 host=os-host"},
      {"hcl", "api_key = 0x1F\nhostname = false\n", "apiKey=0x1F host=false"},
      {"properties", "api_key=123456\n", "apiKey=123456 host=os-host"},
      // Lists and mappings: the key, never the value.
      {"yaml", "api_key: [\"s3cret\"]\n", "error: api_key: expected text, got a list"},
      {"yaml", "quv_cloud_log_url: {s3cret: 1}\n",
       "error: quv_cloud_log_url: expected text, got a mapping"},
      {"toml", "api_key = [\"s3cret\"]\n", "error: api_key: expected text, got a list"},
      {"json", "{\"api_key\": {\"s3cret\": 1}}", "error: api_key: expected text, got a mapping"},
      {"hcl", "api_key = [\"s3cret\"]\n", "error: api_key: expected text, got a list"},
      {"yaml", "rds_slow_queries_instances:\n  - password: [s3cret]\n",
       "error: rds_slow_queries_instances[0].password: expected text, got a list"},
      // A quoted value left open does not take in the next line.
      {"yaml", "api_key: \"s3cret\nhostname: h\"\n",
       "error: While parsing config: line 1, column 10: a quoted value must end on its line (its "
       "closing quote is missing)"},
      {"yaml", "api_key: \"s3cret\nhostname: \"h\"\n",
       "error: While parsing config: line 2, column 12: end of map not found"},
      {"yaml", "hostname: h\napi_key: 's3cret\n  more'\n",
       "error: While parsing config: line 2, column 10: a quoted value must end on its line (its "
       "closing quote is missing)"},
      {"yaml", "api_key: \"s3cret\\\n  continued\"\n", "apiKey=s3cretcontinued host=os-host"},
      {"hcl", "api_key = \"s3cret\nhostname = \"h\"\n", "error: While parsing config: line 1, column 11: unterminated string"},
  };
  for (const Case& c : cases) {
    std::string got = LoadText(c.ext, c.content);
    EXPECT_EQ(got, c.want) << c.ext << ": " << c.content;
    if (got.starts_with("error")) {
      EXPECT_EQ(got.find("s3cret"), std::string::npos) << got;
    }
  }
  // The parsers refuse an open quote themselves; only the place is shown.
  for (const auto& [ext, content] : std::vector<std::pair<std::string, std::string>>{
           {"toml", "api_key = \"s3cret\nhostname = \"h\"\n"},
           {"json", "{\"api_key\": \"s3cret\n\"}"},
       }) {
    std::string got = LoadText(ext, content);
    EXPECT_TRUE(got.starts_with("error: While parsing config: line 1, column ")) << ext << ": " << got;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace qcla
