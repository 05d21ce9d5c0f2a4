/*
 * Runs NewConfigFromEnv end to end with a ProcessContext built in Load. The context holds the
 * arguments, an environment lookup backed by a map together with that map's names, a fixed OS
 * hostname, a stderr sink and an instance-id lookup that records each call. LoadFile writes the
 * configuration to a fresh temporary file and prepends "-c <path>" to the arguments. Describe
 * flattens a Config into one text, so whole configurations or fragments of them can be compared.
 * The tests cover every key, the defaults, the five file types, precedence between file,
 * environment and command line, the lists of ineffective and unknown settings, errors, the config
 * file path, and help and version handling.
 */
#include "config/new_config.h"

#include <sys/stat.h>

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace qcla {
namespace {

using Env = std::map<std::string, std::string>;

// What one load produced: the result, everything written to stderr and how many times the
// instance-id lookup ran.
struct Loaded {
  Result<Config> config;
  std::string stderrText;
  int lookups = 0;
};

Loaded Load(std::vector<std::string> args, Env env = {}) {
  // The placeholder failure is overwritten by NewConfigFromEnv's result below; it only gives the
  // Result a starting value.
  Loaded out{Fail("not run"), "", 0};
  ProcessContext process;
  process.args = std::move(args);
  // The map is captured by copy, so the lookup holds its own data.
  process.env = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& [name, value] : env) process.envNames.push_back(name);
  process.hostname = "host-from-os";
  // Both callbacks capture `out` by reference and write into it while NewConfigFromEnv runs,
  // before `out` is returned.
  process.writeStderr = [&out](std::string_view text) { out.stderrText += text; };
  process.lookupInstanceId = [&out](Config& c) {
    ++out.lookups;
    // Appending a marker instead of setting a value shows in Describe both that the lookup ran and
    // which id it started from, e.g. "i-123+looked-up".
    c.AwsInstanceId += "+looked-up";
  };
  out.config = NewConfigFromEnv(process);
  return out;
}

// Loads a configuration file of the given extension holding `content`.
Loaded LoadFile(const std::string& ext, const std::string& content, std::vector<std::string> args = {},
                Env env = {}) {
  // The temporary directory lives until Load returns, so the file exists for the whole load.
  testing::TempDir dir;
  std::string path = dir / ("config." + ext);
  testing::WriteFile(path, content);
  // The "-c" for the file goes first, so a test's own arguments come after it.
  args.insert(args.begin(), {"-c", path});
  return Load(std::move(args), std::move(env));
}

// Gives "<no error>" for a successful load, so an assertion message always has text.
std::string Error(const Loaded& l) { return l.config ? "<no error>" : l.config.error().message(); }

// Every field of a Config in one comparable text. The keys and passwords
// in these tests are made up, so printing them on a failure is harmless.
std::string Describe(const Config& c) {
  // Integer division truncates, so 1.5 s would print as 1.
  auto secs = [](std::chrono::nanoseconds d) { return std::to_string(d.count() / 1000000000); };
  // Each pattern is followed by a comma: one pattern "x" prints as "x," and no patterns print as
  // empty text.
  auto res = [](const std::vector<std::shared_ptr<const re2::RE2>>& list) {
    std::string out;
    for (const auto& re : list) out += re->pattern() + ",";
    return out;
  };
  std::string out = fmt::format(
      "connect={} write={} check={} exclFiles={} exclPat={} levels={} debug={} pid={} tcp={} "
      "noDetach={} host={} poll={} url={} instance={} apiKey={} maxQueue={} listen={} ca={} "
      "data={} maxSpool={}",
      secs(c.ConnectTimeout), secs(c.WriteTimeout), secs(c.NewFileCheckInterval), res(c.ExcludeFiles),
      res(c.ExcludePatterns), c.LogLevels, c.DebugLogFile, c.PidFile, c.TcpMaxLineLength, c.NoDetach,
      c.Hostname, c.Poll, c.QuvCloudLogUrl, c.AwsInstanceId, c.ApiKey(), c.MaxQueueBytes, c.ListenAddress,
      c.TlsCaFile, c.DataDirectory, c.MaxSpoolBytes);
  for (const auto& f : c.Files) out += fmt::format(" file={}|{}|{}", f.StreamUuid, f.Path, f.RegExpr);
  for (const auto& d : c.ReportDirectories) out += fmt::format(" dir={}|{}", d.StreamUuid, d.Path);
  for (const auto& r : c.RDSSlowQueryInstances) {
    out += fmt::format(" rds={}|{}|{}|{}", r.StreamUuid, r.Host, r.User, r.Password);
  }
  return out;
}

TEST(NewConfigTest, LoadsEveryKeyFromYaml) {
  // Besides plain values this uses the other forms the loader accepts: a quoted number for a
  // duration, 0x100 read as 256, YAML's yes and on read as true, and one file given as a mapping
  // next to one in "stream=path=regexp" text.
  auto l = LoadFile("yml", R"(connect_timeout: 5
write_timeout: "7"
new_file_check_interval: 9
exclude_files: ['\.gz$']
exclude_patterns: [^DEBUG]
log_levels: "<root>=TRACE"
debug_log_file: /tmp/debug.log
pid_file: /run/agent.pid
tcp_max_line_length: 0x100
no_detach: yes
files:
  - {path: /var/log/a.log, streamUuid: s-a, regExpr: '^\d{4}'}
  - s-b=/var/log/b.log=
report_directories:
  - {path: /var/reports, streamUuid: s-r}
rds_slow_queries_instances:
  - {host: db.internal, user: reader, password: pw, streamUuid: s-q}
hostname: web-1
poll: on
quv_cloud_log_url: https://logs.example.test
awsinstanceid: i-123
api_key: key-1
max_queue_bytes: 1024
listen_address: 127.0.0.1:9999
tls_ca_file: /dev/null
data_directory: /srv/spool
max_spool_bytes: 4096
)");
  ASSERT_TRUE(l.config.has_value()) << Error(l);
  EXPECT_EQ(Describe(*l.config),
            "connect=5 write=7 check=9 exclFiles=\\.gz$, exclPat=^DEBUG, levels=<root>=TRACE "
            "debug=/tmp/debug.log pid=/run/agent.pid tcp=256 noDetach=true host=web-1 poll=true "
            "url=https://logs.example.test instance=i-123+looked-up apiKey=key-1 maxQueue=1024 "
            "listen=127.0.0.1:9999 ca=/dev/null data=/srv/spool maxSpool=4096 file=s-a|/var/log/a.log|^\\d{4} file=s-b|/var/log/b.log| "
            "dir=s-r|/var/reports rds=s-q|db.internal|reader|pw");
  // The lookup runs once on this successful load, after the file's awsinstanceid was set, as the
  // appended marker shows.
  EXPECT_EQ(l.lookups, 1);
  EXPECT_EQ(l.stderrText, "");
}

TEST(NewConfigTest, DefaultsWithoutAnyFileSetting) {
  auto l = LoadFile("yaml", "");
  ASSERT_TRUE(l.config.has_value()) << Error(l);
  // With nothing set in the file: 30 s timeouts, a 16 MiB queue (16777216 bytes), a 1 GiB spool
  // (1073741824 bytes), the OS hostname, and an instance id that is only the lookup's marker.
  EXPECT_EQ(Describe(*l.config),
            "connect=30 write=30 check=0 exclFiles= exclPat= levels=<root>=INFO debug=/dev/null pid= "
            "tcp=99990 noDetach=false host=host-from-os poll=false url= instance=+looked-up apiKey= "
            "maxQueue=16777216 listen=127.0.0.1:8181 ca= data=/var/lib/quv-cloud-log-agent "
            "maxSpool=1073741824");
}

// One configuration in the five file types, as far as each can say it.
TEST(NewConfigTest, SameConfigurationInEveryFileType) {
  // The JSON text gives connect_timeout as a string because a JSON number fails as a duration (see
  // the errors test); the properties text uses '=', ':' and a space as separators.
  const std::pair<std::string, std::string> scalarOnly[] = {
      {"yaml", "connect_timeout: 45\nhostname: web-1\nno_detach: true\ntcp_max_line_length: 1000\n"
               "api_key: k\nquv_cloud_log_url: http://127.0.0.1:1\npoll: false\n"},
      {"json", R"({"connect_timeout": "45", "hostname": "web-1", "no_detach": true,
                  "tcp_max_line_length": 1000, "api_key": "k", "quv_cloud_log_url": "http://127.0.0.1:1",
                  "poll": false})"},
      {"toml", "connect_timeout = 45\nhostname = \"web-1\"\nno_detach = true\ntcp_max_line_length = 1000\n"
               "api_key = \"k\"\nquv_cloud_log_url = \"http://127.0.0.1:1\"\npoll = false\n"},
      {"hcl", "connect_timeout = 45\nhostname = \"web-1\"\nno_detach = true\ntcp_max_line_length = 1000\n"
              "api_key = \"k\"\nquv_cloud_log_url = \"http://127.0.0.1:1\"\npoll = false\n"},
      {"properties", "connect_timeout=45\nhostname: web-1\nno_detach true\ntcp_max_line_length=1000\n"
                     "api_key=k\nquv_cloud_log_url=http://127.0.0.1:1\npoll=false\n"},
  };
  std::string want;
  for (const auto& [ext, content] : scalarOnly) {
    auto l = LoadFile(ext, content);
    ASSERT_TRUE(l.config.has_value()) << ext << ": " << Error(l);
    // The first file type's result becomes the reference that every later type must match exactly.
    if (want.empty()) want = Describe(*l.config);
    EXPECT_EQ(Describe(*l.config), want) << ext;
  }
  EXPECT_NE(want.find("connect=45 "), std::string::npos);

  // Only four file types take the list cases; HCL needs the backslash doubled inside its
  // double-quoted string, while TOML uses a literal single-quoted one.
  const std::pair<std::string, std::string> withLists[] = {
      {"yaml", "files: [\"s=/a.log=^x\", \"t=/b.log=\"]\nexclude_files: ['\\.gz$']\n"},
      {"json", R"({"files": ["s=/a.log=^x", "t=/b.log="], "exclude_files": ["\\.gz$"]})"},
      {"toml", "files = [\"s=/a.log=^x\", \"t=/b.log=\"]\nexclude_files = ['\\.gz$']\n"},
      {"hcl", "files = [\"s=/a.log=^x\", \"t=/b.log=\"]\nexclude_files = [\"\\\\.gz$\"]\n"},
  };
  want.clear();
  for (const auto& [ext, content] : withLists) {
    auto l = LoadFile(ext, content);
    ASSERT_TRUE(l.config.has_value()) << ext << ": " << Error(l);
    if (want.empty()) want = Describe(*l.config);
    EXPECT_EQ(Describe(*l.config), want) << ext;
  }
  EXPECT_NE(want.find("exclFiles=\\.gz$, "), std::string::npos) << want;
  EXPECT_NE(want.find(" file=s|/a.log|^x file=t|/b.log|"), std::string::npos) << want;
}

TEST(NewConfigTest, SourcePrecedence) {
  // Each `want` ends with a space where it can, so "apiKey=file " cannot match a longer value such
  // as "apiKey=file2".
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> args;
    Env env;
    std::string want;  // a fragment of Describe
  } cases[] = {
      {"empty env keeps the file's key", "api_key: file\n", {}, {{"QUV-CLOUD-LOG-AGENT_API_KEY", ""}},
       "apiKey=file "},
      {"env overrides the file's key", "api_key: file\n", {}, {{"QUV-CLOUD-LOG-AGENT_API_KEY", "env"}},
       "apiKey=env "},
      {"lower-case env name has no effect", "api_key: file\n", {},
       {{"quv-cloud-log-agent_api_key", "env"}}, "apiKey=file "},
      {"env for poll without the key in the file", "", {}, {{"QUV-CLOUD-LOG-AGENT_POLL", "true"}},
       "poll=false "},
      {"env for poll with poll false in the file", "poll: false\n", {},
       {{"QUV-CLOUD-LOG-AGENT_POLL", "true"}}, "poll=true "},
      {"--no-detach beats the file and the env", "no_detach: false\n", {"--no-detach"},
       {{"QUV-CLOUD-LOG-AGENT_NO_DETACH", "false"}}, "noDetach=true "},
      {"env beats the file for a bound key", "no_detach: false\n", {},
       {{"QUV-CLOUD-LOG-AGENT_NO_DETACH", "1"}}, "noDetach=true "},
      {"null hostname gives the option default", "hostname:\n", {}, {}, "host=host-from-os "},
      {"--hostname wins", "hostname: file\n", {"--hostname", "cli"}, {}, "host=cli "},
      {"null tcp_max_line_length gives 0", "tcp_max_line_length: ~\n", {}, {}, "tcp=0 "},
      {"upper-case top-level key", "API_KEY: upper\n", {}, {}, "apiKey=upper "},
      {"unquoted no as hostname", "hostname: no\n", {}, {}, "host=no "},
      {"quoted no as hostname", "hostname: \"no\"\n", {}, {}, "host=no "},
      {"env for a default key", "", {}, {{"QUV-CLOUD-LOG-AGENT_MAX_QUEUE_BYTES", "2048"}},
       "maxQueue=2048 "},
      {"env for listen_address", "", {}, {{"QUV-CLOUD-LOG-AGENT_LISTEN_ADDRESS", "127.0.0.1:1"}},
       "listen=127.0.0.1:1 "},
      {"env for data_directory, empty text kept", "data_directory: /a\n", {},
       {{"QUV-CLOUD-LOG-AGENT_DATA_DIRECTORY", ""}}, "data=/a "},
      {"empty data_directory in the file", "data_directory: \"\"\n", {}, {}, "data= "},
      {"env for log_levels", "", {}, {{"QUV-CLOUD-LOG-AGENT_LOG_LEVELS", "<root>=ERROR"}},
       "levels=<root>=ERROR "},
      {"decoded QuvCloudLogUrl is replaced", "quvcloudlogurl: http://decoded\n", {}, {}, "url= "},
      {"url from env", "", {}, {{"QUV-CLOUD-LOG-AGENT_QUV_CLOUD_LOG_URL", "http://127.0.0.1:2"}},
       "url=http://127.0.0.1:2 "},
      {"connect_timeout as text", "connect_timeout: \"45\"\n", {}, {}, "connect=45 "},
      {"connect_timeout from env", "", {}, {{"QUV-CLOUD-LOG-AGENT_CONNECT_TIMEOUT", "12"}}, "connect=12 "},
      {"report element key with a capital S", "report_directories: [{path: /r, StreamUuid: s}]\n", {}, {},
       "dir=|/r"},
      {"generic rules fill reportdirectories first",
       "reportdirectories: [{PATH: /g, streamuuid: g}]\nreport_directories: [{path: /r, streamUuid: r}]\n",
       {}, {}, "dir=g|/g dir=r|/r"},
      {"mixed files keep their order", "files: [a=/a=, {path: /b, streamUuid: b}, c=/c=x]\n", {}, {},
       "file=a|/a| file=b|/b| file=c|/c|x"},
  };
  // An empty environment variable is ignored, and environment names must be upper case. The
  // environment sets poll only when the file has the key, and it beats the file for a bound key
  // such as no_detach. The command line beats both, and a null hostname gives the option default
  // while a null tcp_max_line_length gives 0. Top-level file keys match in any case, and an
  // unquoted no stays text for hostname. A quvcloudlogurl in the file is replaced by the empty
  // quv_cloud_log_url setting, and reportdirectories entries come before report_directories ones.
  for (const auto& c : cases) {
    auto l = LoadFile("yaml", c.yaml, c.args, c.env);
    ASSERT_TRUE(l.config.has_value()) << c.name << ": " << Error(l);
    // A fragment check rather than a full comparison, with the whole description printed when it
    // fails.
    EXPECT_NE(Describe(*l.config).find(c.want), std::string::npos) << c.name << ": " << Describe(*l.config);
  }
}

// Settings that are accepted but change nothing are listed, in a fixed
// order, when the file or the environment sets them; a default, a null
// entry or an environment variable the loader does not consult is no
// setting.
TEST(NewConfigTest, SettingsWithoutEffectAreListedWhenSet) {
  // The fixed order in which the settings are listed; the second case's file names them in the
  // reverse order.
  const std::string all =
      "connect_timeout write_timeout new_file_check_interval exclude_files exclude_patterns "
      "debug_log_file pid_file tcp_max_line_length poll";
  // A setting counts only when it gets a non-null value from the file or a non-empty environment
  // variable the loader consults; for poll, which has no default, that means only when the file
  // has the key.
  struct Case {
    const char* label;
    std::string yaml;
    Env env;
    std::string want;
  } cases[] = {
      {"nothing set", "max_queue_bytes: 4096\n", {}, ""},
      {"every one in the file",
       "poll: false\ntcp_max_line_length: 10\npid_file: /run/a.pid\ndebug_log_file: /dev/null\n"
       "exclude_patterns: []\nexclude_files: ['x']\nnew_file_check_interval: 0\n"
       "write_timeout: 30\nconnect_timeout: 30\n",
       {},
       all},
      {"null entries", "pid_file: ~\npoll:\n", {}, ""},
      {"from the environment, for keys with a default",
       "",
       {{"QUV-CLOUD-LOG-AGENT_CONNECT_TIMEOUT", "5"}, {"QUV-CLOUD-LOG-AGENT_DEBUG_LOG_FILE", "x"}},
       "connect_timeout debug_log_file"},
      {"the environment for a key the file lacks is not consulted",
       "",
       {{"QUV-CLOUD-LOG-AGENT_POLL", "true"}},
       ""},
      {"the environment for a key the file has", "poll: false\n",
       {{"QUV-CLOUD-LOG-AGENT_POLL", "true"}}, "poll"},
      {"an empty environment variable", "", {{"QUV-CLOUD-LOG-AGENT_WRITE_TIMEOUT", ""}}, ""},
  };
  for (const Case& c : cases) {
    auto l = LoadFile("yml", c.yaml, {}, c.env);
    ASSERT_TRUE(l.config.has_value()) << c.label << ": " << Error(l);
    // Joined with spaces, so an empty list compares equal to an empty text.
    EXPECT_EQ(fmt::format("{}", fmt::join(l.config->SetWithoutEffect, " ")), c.want) << c.label;
  }
}

// A key no setting uses (from the file or the environment) is named once,
// with the known key it is a typo of, and the configuration still loads.
TEST(NewConfigTest, UnknownKeysAreNamedWithTheClosestKnownKey) {
  // File keys are reported lower-cased and environment names as written; names without the agent's
  // prefix and known names are not reported. In the two-typo case the expected order puts
  // listen_adres first, though the file names it second.
  struct Case {
    const char* label;
    std::string yaml;
    Env env;
    std::string want;
  } cases[] = {
      {"every key known", "metrics_address: ''\nhealth_failing_after: 30\npoll: false\n", {}, ""},
      {"a typo", "metrics_adress: 127.0.0.1:1\n", {},
       "unknown key metrics_adress (did you mean metrics_address?)"},
      {"case and two typos", "Max_Queue_Byte: 1\nlisten_adres: x\n", {},
       "unknown key listen_adres (did you mean listen_address?)|"
       "unknown key max_queue_byte (did you mean max_queue_bytes?)"},
      {"nothing near", "colour: blue\n", {}, "unknown key colour"},
      {"from the environment",
       "",
       {{"QUV-CLOUD-LOG-AGENT_DATA_DIRECTORI", "/x"}, {"QUV-CLOUD-LOG-AGENT_API_KEY", "k"},
        {"OTHER_METRICS_ADRESS", "x"}},
       "unknown key QUV-CLOUD-LOG-AGENT_DATA_DIRECTORI (did you mean "
       "QUV-CLOUD-LOG-AGENT_DATA_DIRECTORY?)"},
  };
  for (const Case& c : cases) {
    auto l = LoadFile("yml", c.yaml, {}, c.env);
    ASSERT_TRUE(l.config.has_value()) << c.label << ": " << Error(l);
    EXPECT_EQ(fmt::format("{}", fmt::join(l.config->UnknownKeys, "|")), c.want) << c.label;
  }
}

TEST(NewConfigTest, ConfigurationErrors) {
  struct Case {
    std::string ext, content, error;
  } cases[] = {
      {"yaml", "connect_timeout: 1.5\n", "1 error(s) decoding:\n\n* Invalid duration: 1.5"},
      {"yaml", "connect_timeout: 45s\n", "1 error(s) decoding:\n\n* parsing \"45s\": invalid syntax"},
      {"json", "{\"connect_timeout\": 45}", "1 error(s) decoding:\n\n* Invalid duration: 45"},
      {"yaml", "exclude_files: ['(']\n", "1 error(s) decoding:\n\n* error parsing regexp: missing ): ("},
      {"yaml", "files: [s=/p]\n", "1 error(s) decoding:\n\n* Invalid log file name s=/p"},
      {"yaml", "tcp_max_line_length: lots\npoll: maybe\n",
       "2 error(s) decoding:\n\n* cannot parse 'Poll' as bool: parsing \"maybe\": invalid syntax\n"
       "* cannot parse 'tcp_max_line_length' as int: parsing \"lots\": invalid syntax"},
      {"json", "{\"files\": [{\"path\": \"/p\"}]}",
       "1 error(s) decoding:\n\n* Invalid input type for files: [{\"path\": \"/p\"}]"},
      {"json", "{\"report_directories\": [{\"path\": \"/p\"}]}",
       "Invalid report_directories: element 1 is map, not a YAML mapping"},
      {"toml", "[[rds_slow_queries_instances]]\npassword = \"hunter2\"\n",
       "Invalid rds_slow_queries_instances: element 1 is map, not a YAML mapping"},
      {"yaml", "rds_slow_queries_instances: {host: h}\n",
       "Invalid rds_slow_queries_instances: expected a list of mappings, got map"},
      {"yaml", "a: [\n", "While parsing config: line 2, column 1: "},
      {"YML", "a: 1\n", "Unsupported Config Type \"YML\""},
  };
  for (const auto& c : cases) {
    auto l = LoadFile(c.ext, c.content);
    ASSERT_FALSE(l.config.has_value()) << c.content;
    EXPECT_EQ(l.config.error().code(), ErrorCode::kFailure);
    // A prefix match, since the cases give only the start of each message.
    EXPECT_EQ(Error(l).rfind(c.error, 0), 0u) << c.content << " gave " << Error(l);
    // No failed load reaches the instance-id lookup.
    EXPECT_EQ(l.lookups, 0);
  }
}

TEST(NewConfigTest, ConfigFilePathAndDefaultPathTolerance) {
  struct stat st;
  // The default-path cases run only where that file does not exist, and there a missing default is
  // tolerated.
  bool defaultExists = ::stat("/etc/quv-cloud-log-agent/config.yml", &st) == 0;
  if (!defaultExists) {
    auto plain = Load({});
    EXPECT_TRUE(plain.config.has_value()) << Error(plain);
    auto same = Load({"--configfile", "/etc/quv-cloud-log-agent/config.yml"});
    EXPECT_TRUE(same.config.has_value()) << Error(same);
    auto fromEnv = Load({}, {{"QUV-CLOUD-LOG-AGENT_CONFIG_FILE", "/etc/quv-cloud-log-agent/config.yml"}});
    EXPECT_TRUE(fromEnv.config.has_value()) << Error(fromEnv);
    // The same file named another way is not the default text.
    auto doubled = Load({"-c", "/etc//quv-cloud-log-agent/config.yml"});
    // The tolerance compares the path text with the default path, so the doubled slash turns the
    // missing file into an error.
    EXPECT_EQ(Error(doubled), "open /etc//quv-cloud-log-agent/config.yml: No such file or directory");
  }
  auto empty = Load({"--configfile="});
  // An empty --configfile has no extension, hence the empty type in quotes.
  EXPECT_EQ(Error(empty), "Unsupported Config Type \"\"");

  testing::TempDir dir;
  testing::WriteFile(dir / "env.yml", "api_key: from-env-file\n");
  auto viaEnv = Load({}, {{"QUV-CLOUD-LOG-AGENT_CONFIG_FILE", dir / "env.yml"}});
  ASSERT_TRUE(viaEnv.config.has_value()) << Error(viaEnv);
  EXPECT_EQ(viaEnv.config->ApiKey(), "from-env-file");
  // The -c on the command line beats the file named in the environment, so the missing nope.yml is
  // the error.
  auto cliWins = Load({"-c", dir / "nope.yml"}, {{"QUV-CLOUD-LOG-AGENT_CONFIG_FILE", dir / "env.yml"}});
  EXPECT_EQ(Error(cliWins), "open " + (dir / "nope.yml") + ": No such file or directory");
}

TEST(NewConfigTest, HelpVersionAndParseFailures) {
  testing::TempDir dir;
  testing::WriteFile(dir / "broken.yml", "a: [\n");
  // Help and version end the load before the file is read, so broken.yml never fails. Help wins
  // over version in any order or bundle, but a parse error wins over help and gives kCommandLine
  // with the failure text.
  struct Case {
    std::vector<std::string> args;
    ErrorCode code;
    std::string stderrStart;
  } cases[] = {
      {{"--help", "-c", dir / "broken.yml"}, ErrorCode::kUsage, "Usage of quv-cloud-log-agent 1.0.0:\n"},
      {{"-c", dir / "broken.yml", "--version"}, ErrorCode::kUsage, "quv-cloud-log-agent version: 1.0.0\n"},
      {{"--version", "--help"}, ErrorCode::kUsage, "Usage of quv-cloud-log-agent 1.0.0:\n"},
      {{"-vh"}, ErrorCode::kUsage, "Usage of quv-cloud-log-agent 1.0.0:\n"},
      {{"--help", "--bogus"}, ErrorCode::kCommandLine, "unknown flag: --bogus\nUsage of quv-cloud-log-agent:\n"},
  };
  for (const auto& c : cases) {
    auto l = Load(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(l.config.has_value()) << label;
    EXPECT_EQ(l.config.error().code(), c.code) << label;
    EXPECT_EQ(l.stderrText.rfind(c.stderrStart, 0), 0u) << label << ": " << l.stderrText;
    // No such early exit reaches the instance-id lookup.
    EXPECT_EQ(l.lookups, 0);
  }
  // The error for --help carries only the word "usage"; the help itself goes to stderr.
  EXPECT_EQ(Load({"--help"}).config.error().message(), "usage");
}

}  // namespace
}  // namespace qcla
