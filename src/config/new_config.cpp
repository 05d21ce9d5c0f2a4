#include "config/new_config.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "config/command_line.h"
#include "config/decode_hook.h"
#include "http/url.h"
#include "logging/logger.h"
#include "settings/record_decoder.h"
#include "sys/fd.h"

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
  loader.SetDefault("metrics_address", Value::Text(""));
}

Result<Config> NewConfigFromEnv(const ProcessContext& process) {
  auto write = [&](std::string_view text) {
    if (process.writeStderr) process.writeStderr(text);
  };

  CommandLine cl(process.hostname);
  if (auto err = cl.Parse(process.args)) {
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
  if (auto err = loader.ReadInConfig(path)) {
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
  if (auto err = Decode(merged, config)) return Fail(err);

  if (const Value* v = merged.find("report_directories"); v != nullptr && !v->isNull()) {
    if (auto err = setReportDirectories(config, *v)) return Fail(err);
  }
  if (const Value* v = merged.find("rds_slow_queries_instances"); v != nullptr && !v->isNull()) {
    if (auto err = rdsSlowQueryInstances(config, *v)) return Fail(err);
  }

  for (std::string_view key : kWithoutEffect) {
    if (loader.IsSet(key)) config.SetWithoutEffect.emplace_back(key);
  }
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
  if (auto err = CheckValues(config)) return Fail(err);

  if (process.lookupInstanceId) process.lookupInstanceId(config);
  return config;
}

}  // namespace qcla
