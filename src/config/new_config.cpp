#include "config/new_config.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>

#include "config/command_line.h"
#include "config/decode_hook.h"
#include "http/url.h"
#include "logging/logger.h"
#include "settings/record_decoder.h"
#include "sys/fd.h"
#include "text/ascii_case.h"

namespace qcla {

using settings::Value;

namespace {

constexpr std::string_view kEnvPrefix = "quv-cloud-log-agent";

// Option long name and the setting key it feeds.
struct Binding {
  std::string_view option;
  std::string_view key;
};
constexpr Binding kBindings[] = {
    {"configfile", "config_file"},
    {"hostname", "hostname"},
    {"log", "log_levels"},
    {"no-detach", "no_detach"},
};

// Keys that are read and checked, so an existing configuration keeps
// loading, but that change nothing.
constexpr std::string_view kWithoutEffect[] = {
    "connect_timeout",  "write_timeout",  "new_file_check_interval", "exclude_files",
    "exclude_patterns", "debug_log_file", "pid_file",                "tcp_max_line_length",
    "poll"};

// Every key some setting reads, as the file and the environment spell it
// (in lower case).
constexpr std::string_view kKnownKeys[] = {
    "config_file",       "api_key",         "quv_cloud_log_url", "hostname",
    "log_levels",        "no_detach",       "files",             "report_directories",
    "rds_slow_queries_instances",           "awsinstanceid",     "max_queue_bytes",
    "listen_address",    "metrics_address", "health_failing_after", "tls_ca_file",
    "data_directory",    "max_spool_bytes", "max_requests_in_flight"};
// The decoder also matches some settings by their field's own name, so
// these are used too (but never suggested).
constexpr std::string_view kFieldNames[] = {"quvcloudlogurl", "reportdirectories",
                                            "rdsslowqueryinstances"};

// The number of single-byte insertions, deletions and substitutions that
// turn `a` into `b`.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool Known(std::string_view key) {
  for (std::string_view k : kKnownKeys) {
    if (k == key) return true;
  }
  for (std::string_view k : kWithoutEffect) {
    if (k == key) return true;
  }
  for (std::string_view k : kFieldNames) {
    if (k == key) return true;
  }
  return false;
}

// The warning for a key no setting uses: with the closest known key when
// one is a typo away (at most two edits, and fewer than a third of it).
// From the environment (`envPrefix` not empty) both are variable names.
std::string UnknownKeyWarning(std::string_view key, std::string_view envPrefix) {
  std::string_view best;
  size_t bestDistance = 3;
  auto consider = [&](std::string_view k) {
    size_t d = EditDistance(key, k);
    if (d < bestDistance && d * 3 < k.size()) {
      best = k;
      bestDistance = d;
    }
  };
  for (std::string_view k : kKnownKeys) consider(k);
  for (std::string_view k : kWithoutEffect) consider(k);
  auto shown = [&](std::string_view k) {
    return envPrefix.empty() ? std::string(k) : std::string(envPrefix) + text::Upper(k);
  };
  if (best.empty()) return fmt::format("unknown key {}", shown(key));
  return fmt::format("unknown key {} (did you mean {}?)", shown(key), shown(best));
}

// The keys of the file and the environment that no setting uses.
std::vector<std::string> UnknownKeys(const Value& merged, const ProcessContext& process) {
  std::vector<std::string> out;
  if (merged.isMap()) {
    for (const auto& [key, value] : merged.entries()) {
      if (!Known(key)) out.push_back(UnknownKeyWarning(key, ""));
    }
  }
  const std::string prefix = text::Upper(kEnvPrefix) + "_";
  for (const std::string& name : process.envNames) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string key = text::Lower(name.substr(prefix.size()));
    if (!Known(key)) out.push_back(UnknownKeyWarning(key, prefix));
  }
  return out;
}

Value OptionValue(const CommandLine& cl, std::string_view option, const std::string& text) {
  if (cl.IsBool(option)) return Value::Bool(text == "true");
  return Value::Text(text);
}

Status Decode(const Value& merged, Config& c) {
  settings::RecordDecoder d(merged);
  auto hook = [](auto& field) {
    return [&field](const Value& v) { return decodeHook(v, field); };
  };
  d.Custom("connect_timeout", hook(c.ConnectTimeout));
  d.Custom("write_timeout", hook(c.WriteTimeout));
  d.Custom("new_file_check_interval", hook(c.NewFileCheckInterval));
  d.Custom("exclude_files", hook(c.ExcludeFiles));
  d.Custom("exclude_patterns", hook(c.ExcludePatterns));
  d.Text("log_levels", c.LogLevels);
  d.Text("debug_log_file", c.DebugLogFile);
  d.Text("pid_file", c.PidFile);
  d.Integer("tcp_max_line_length", c.TcpMaxLineLength);
  d.Boolean("no_detach", c.NoDetach);
  d.Custom("Files", hook(c.Files));
  d.Records<ReportDirectory>("ReportDirectories", c.ReportDirectories,
                             {{"Path", &ReportDirectory::Path},
                              {"StreamUuid", &ReportDirectory::StreamUuid}});
  d.Records<RDSInstance>("RDSSlowQueryInstances", c.RDSSlowQueryInstances,
                         {{"Host", &RDSInstance::Host},
                          {"User", &RDSInstance::User},
                          {"Password", &RDSInstance::Password},
                          {"StreamUuid", &RDSInstance::StreamUuid}});
  d.Text("Hostname", c.Hostname);
  d.Boolean("Poll", c.Poll);
  d.Text("QuvCloudLogUrl", c.QuvCloudLogUrl);
  d.Text("AwsInstanceId", c.AwsInstanceId);
  d.Integer("max_queue_bytes", c.MaxQueueBytes);
  d.Text("listen_address", c.ListenAddress);
  d.Text("tls_ca_file", c.TlsCaFile);
  d.Text("data_directory", c.DataDirectory);
  d.Integer("max_spool_bytes", c.MaxSpoolBytes);
  d.Integer("max_requests_in_flight", c.MaxRequestsInFlight);
  d.Text("metrics_address", c.MetricsAddress);
  d.Integer("health_failing_after", c.HealthFailingAfter);
  return d.Finish();
}

// Settings that decode fine but would only fail later, or silently: they
// are refused here, before anything starts.
Status CheckValues(const Config& c) {
  if (c.MaxQueueBytes <= 0) {
    return Error::Msg(
        fmt::format("max_queue_bytes must be a positive number of bytes, not {}", c.MaxQueueBytes));
  }
  if (c.MaxSpoolBytes <= 0) {
    return Error::Msg(
        fmt::format("max_spool_bytes must be a positive number of bytes, not {}", c.MaxSpoolBytes));
  }
  if (c.MaxRequestsInFlight <= 0) {
    return Error::Msg(fmt::format("max_requests_in_flight must be a positive number, not {}",
                                  c.MaxRequestsInFlight));
  }
  if (c.HealthFailingAfter <= 0) {
    return Error::Msg(fmt::format(
        "health_failing_after must be a positive number of seconds, not {}", c.HealthFailingAfter));
  }
  // Checked before anything is sent: a URL that the client would read
  // otherwise than it is written could send the key elsewhere. The error
  // says why, never the URL (it may hold a password).
  if (!c.QuvCloudLogUrl.empty()) {
    if (auto url = http::ParseUrl(c.QuvCloudLogUrl); !url) {
      return Error::Msg(fmt::format("quv_cloud_log_url: {}", url.error().message()));
    }
  }
  if (!c.TlsCaFile.empty()) {
    sys::Fd fd(::open(c.TlsCaFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Error::Msg("tls_ca_file: " + Error::FromErrno("open", c.TlsCaFile).message());
  }
  return {};
}

}  // namespace

void RegisterDefaults(settings::Loader& loader) {
  loader.SetDefault("tcp_max_line_length", Value::Int(99990));
  loader.SetDefault("debug_log_file", Value::Text("/dev/null"));
  // Durations are whole seconds.
  loader.SetDefault("connect_timeout", Value::Int(30));
  loader.SetDefault("write_timeout", Value::Int(30));
  loader.SetDefault("max_queue_bytes", Value::Int(16777216));
  loader.SetDefault("listen_address", Value::Text("127.0.0.1:8181"));
  loader.SetDefault("tls_ca_file", Value::Text(""));
  loader.SetDefault("data_directory", Value::Text("/var/lib/quv-cloud-log-agent"));
  loader.SetDefault("max_spool_bytes", Value::Int(1073741824));
  loader.SetDefault("max_requests_in_flight", Value::Int(8));
  loader.SetDefault("metrics_address", Value::Text(""));
}

Result<Config> NewConfigFromEnv(const ProcessContext& process) {
  auto write = [&](std::string_view text) {
    if (process.writeStderr) process.writeStderr(text);
  };

  CommandLine cl(process.hostname);
  if (auto err = cl.Parse(process.args); !err.ok()) {
    write(cl.ParseFailureText(err.message()));
    return Fail(err);
  }
  if (cl.help()) {
    write(cl.HelpText());
    return Fail(Error::Usage());
  }
  if (cl.version()) {
    write(CommandLine::VersionText());
    return Fail(Error::Usage());
  }

  Config config;
  settings::Loader loader(std::string(kEnvPrefix), process.env);
  RegisterDefaults(loader);
  for (const auto& b : kBindings) {
    std::optional<Value> set;
    if (cl.Changed(b.option)) set = OptionValue(cl, b.option, cl.Get(b.option));
    loader.BindOption(b.key, std::move(set), OptionValue(cl, b.option, cl.Default(b.option)));
  }

  std::string path = loader.GetString("config_file");
  if (auto err = loader.ReadInConfig(path); !err.ok()) {
    if (path != kDefaultConfigFile) return Fail(err);
    // Tolerated at the default path, so that an agent configured from the
    // environment alone still starts; but a file that is there and cannot
    // be used is worth a word, or a typo leaves the agent running with
    // nothing configured.
    if (!err.IsNotFound()) {
      LOG_WARNING("Ignoring the configuration file {}: {}", path, err.message());
    }
  }

  Value merged = loader.AllSettings();
  if (auto err = Decode(merged, config); !err.ok()) return Fail(err);

  if (const Value* v = merged.find("report_directories"); v != nullptr && !v->isNull()) {
    if (auto err = setReportDirectories(config, *v); !err.ok()) return Fail(err);
  }
  if (const Value* v = merged.find("rds_slow_queries_instances"); v != nullptr && !v->isNull()) {
    if (auto err = rdsSlowQueryInstances(config, *v); !err.ok()) return Fail(err);
  }

  for (std::string_view key : kWithoutEffect) {
    if (loader.IsSet(key)) config.SetWithoutEffect.emplace_back(key);
  }
  config.UnknownKeys = UnknownKeys(merged, process);
  // Text settings read whole: a number or boolean is the text it was
  // written as, a list or mapping is refused (naming the key, not the value).
  auto text = [&](std::string_view key) -> Result<std::string> {
    std::optional<Value> v = loader.Get(key);
    return v ? settings::TextSetting(*v, key) : Result<std::string>(std::string());
  };
  auto apiKey = text("api_key");
  if (!apiKey) return Fail(apiKey.error());
  config.SetApiKey(std::move(*apiKey));
  auto url = text("quv_cloud_log_url");
  if (!url) return Fail(url.error());
  config.QuvCloudLogUrl = std::move(*url);
  if (auto err = CheckValues(config); !err.ok()) return Fail(err);

  if (process.lookupInstanceId) process.lookupInstanceId(config);
  return config;
}

}  // namespace qcla
