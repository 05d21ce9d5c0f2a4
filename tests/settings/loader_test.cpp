/*
 * Checks how the settings loader resolves one key from four sources: a bound option's set value,
 * then an environment variable named from the upper-cased program name and key, then the config
 * file, then a default or the option's own default. Make builds every loader the same way from a
 * Sources, and each test reads the result through Get, GetString or AllSettings. Read failures are
 * checked to leave no file settings behind.
 */
#include "settings/loader.h"

#include <map>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace qcla::settings {
namespace {

// A loader over a YAML file, an environment map, one default and one
// bound option, in the shape the agent uses.
struct Sources {
  // An empty string makes Make skip ReadInConfig, so the loader has no file at all.
  std::string file;                          // YAML content; empty: no file
  std::map<std::string, std::string> env;
  // When empty, BindOption gets nullopt and the option falls back to its default Bool(false).
  std::optional<Value> optionSet;            // the bound option "no_detach"
};

Loader Make(const Sources& s, testing::TempDir& dir) {
  // The lookup captures a copy of the map, so it stays valid after the Sources it came from is
  // gone; a name not in the map yields nullopt.
  Loader loader("quv-cloud-log-agent", [env = s.env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  loader.SetDefault("tcp_max_line_length", Value::Int(99990));
  loader.BindOption("no_detach", s.optionSet, Value::Bool(false));
  // Bound with no value, so only its default can show; the null-file-entry case relies on this.
  loader.BindOption("hostname", std::nullopt, Value::Text("host-default"));
  if (!s.file.empty()) {
    testing::WriteFile(dir / "c.yml", s.file);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(loader.ReadInConfig(dir / "c.yml").ok());
  }
  return loader;
}

TEST(LoaderTest, Precedence) {
  struct Case {
    std::string name;
    Sources setup;
    std::string key;
    // Literal quotes text, so "\"true\"" (text from the environment) and "true" (a bool from the
    // option) are told apart.
    std::string want;  // Literal of the resolved value, or "none"
  } cases[] = {
      {"option set wins over env and file",
       {"no_detach: false\n", {{"QUV-CLOUD-LOG-AGENT_NO_DETACH", "false"}}, Value::Bool(true)},
       "no_detach", "true"},
      {"env wins over file", {"no_detach: false\n", {{"QUV-CLOUD-LOG-AGENT_NO_DETACH", "true"}}, {}},
       "no_detach", "\"true\""},
      {"empty env is ignored", {"api_key: from-file\n", {{"QUV-CLOUD-LOG-AGENT_API_KEY", ""}}, {}},
       "api_key", "\"from-file\""},
      {"env overrides file", {"api_key: from-file\n", {{"QUV-CLOUD-LOG-AGENT_API_KEY", "env"}}, {}},
       "api_key", "\"env\""},
      {"lower-case env name is not looked up",
       {"api_key: from-file\n", {{"quv-cloud-log-agent_api_key", "env"}}, {}}, "api_key",
       "\"from-file\""},
      {"env alone for an unknown key still resolves by name",
       {"", {{"QUV-CLOUD-LOG-AGENT_API_KEY", "env"}}, {}}, "api_key", "\"env\""},
      {"key asked in any case", {"api_key: x\n", {}, {}}, "API_Key", "\"x\""},
      {"file wins over default", {"tcp_max_line_length: 5\n", {}, {}}, "tcp_max_line_length", "5"},
      {"default", {"", {}, {}}, "tcp_max_line_length", "99990"},
      {"null file entry hides the default", {"tcp_max_line_length:\n", {}, {}}, "tcp_max_line_length",
       "none"},
      {"null file entry keeps the option default", {"hostname: ~\n", {}, {}}, "hostname",
       "\"host-default\""},
      {"option default", {"", {}, {}}, "no_detach", "false"},
      {"absent key", {"", {}, {}}, "poll", "none"},
  };
  // A fresh directory and loader per case, so no file or setting carries over to the next case.
  for (const auto& c : cases) {
    testing::TempDir dir;
    Loader loader = Make(c.setup, dir);
    auto got = loader.Get(c.key);
    EXPECT_EQ(got ? Literal(*got) : "none", c.want) << c.name;
  }
}

// The environment is consulted only for keys some other source names: poll alone in the
// environment is absent, but once the file names it, the environment's text replaces the file's
// false. The merged literal has lower-cased keys ("Other" becomes "other") in sorted order, plus
// both option defaults and the default.
TEST(LoaderTest, MergedSettingsConsultEnvOnlyForKnownKeys) {
  testing::TempDir dir;
  Loader without = Make({"", {{"QUV-CLOUD-LOG-AGENT_POLL", "true"}}, {}}, dir);
  EXPECT_EQ(without.AllSettings().find("poll"), nullptr);

  Loader with = Make({"poll: false\nOther: [1]\n", {{"QUV-CLOUD-LOG-AGENT_POLL", "true"}}, {}}, dir);
  Value merged = with.AllSettings();
  ASSERT_NE(merged.find("poll"), nullptr);
  EXPECT_EQ(*merged.find("poll"), Value::Text("true"));
  EXPECT_EQ(Literal(merged), "{\"hostname\": \"host-default\", \"no_detach\": false, \"other\": [1], "
                             "\"poll\": \"true\", \"tcp_max_line_length\": 99990}");
}

// The expected strings keep each scalar as written in the file ("1e21", "yes"), while lists, maps,
// null and absent keys all give the empty string.
TEST(LoaderTest, ResolvingAsText) {
  testing::TempDir dir;
  Loader loader = Make({"i: 7\nf: 0.25\nbig: 1e21\nb: yes\nl: [1]\nm: {a: 1}\nn: ~\n", {}, {}}, dir);
  struct {
    std::string key, want;
  } cases[] = {{"i", "7"}, {"f", "0.25"}, {"big", "1e21"}, {"b", "yes"},
               {"l", ""},  {"m", ""},     {"n", ""},                        {"absent", ""}};
  for (const auto& c : cases) EXPECT_EQ(loader.GetString(c.key), c.want) << c.key;
}

TEST(LoaderTest, FailedReadKeepsNoFileSettings) {
  testing::TempDir dir;
  // No environment lookup and no defaults or options, so an empty AllSettings afterwards shows
  // that none of the failed reads stored anything.
  Loader loader("p", nullptr);
  testing::WriteFile(dir / "bad.yml", "a: [\n");
  Status err = loader.ReadInConfig(dir / "bad.yml");
  // rfind with position 0 is a prefix test: the parse error must start with this text.
  EXPECT_EQ(err.message().rfind("While parsing config: line 2", 0), 0u) << err.message();
  EXPECT_EQ(loader.ReadInConfig(dir / "missing.yml").message(),
            "open " + (dir / "missing.yml") + ": No such file or directory");
  // A directory path has no extension, so its config type is the empty string and the read is
  // refused by type.
  EXPECT_EQ(loader.ReadInConfig(dir.path()).message(), "Unsupported Config Type \"\"");
  testing::WriteFile(dir / "dir.yml.d", "");
  EXPECT_EQ(loader.ReadInConfig("").message(), "Unsupported Config Type \"\"");
  EXPECT_EQ(loader.AllSettings().entries().size(), 0u);
}

}  // namespace
}  // namespace qcla::settings
