// Config: every setting of the agent, built once by NewConfigFromEnv before
// the server exists and only read afterwards (no lock needed after loading).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace qcla {

// One followed log file.
struct LogFile {
  std::string Path;        // the file to follow
  std::string StreamUuid;  // service-side stream of its records
  std::string RegExpr;     // start-of-record pattern; empty: one record per line
};

// One watched report directory.
struct ReportDirectory {
  std::string Path;
  std::string StreamUuid;
};

// One MySQL server whose slow_log is polled. The password is used only to
// authenticate: never log, print or put it into SQL.
struct RDSInstance {
  std::string Host;
  std::string User;
  std::string Password;
  std::string StreamUuid;
};

struct Config {
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds NewFileCheckInterval{0};
  std::vector<std::shared_ptr<const re2::RE2>> ExcludeFiles;
  std::vector<std::shared_ptr<const re2::RE2>> ExcludePatterns;
  std::string LogLevels;
  std::string DebugLogFile;
  std::string PidFile;
  int64_t TcpMaxLineLength = 0;
  bool NoDetach = false;
  std::vector<LogFile> Files;
  std::vector<ReportDirectory> ReportDirectories;
  std::vector<RDSInstance> RDSSlowQueryInstances;
  std::string Hostname;
  bool Poll = false;
  std::string QuvCloudLogUrl;
  std::string AwsInstanceId;

  // Settings beyond the original record (each has its own key):
  // max_queue_bytes: bound of records waiting for delivery.
  int64_t MaxQueueBytes = 16777216;
  // listen_address: "host:port" of the intake endpoint; loopback by default.
  std::string ListenAddress = "127.0.0.1:8181";
  // tls_ca_file: PEM bundle added to the system's authorities.
  std::string TlsCaFile;
  // data_directory: where the disk spool lives; the empty text keeps every
  // record in memory only. The loader's default is
  // /var/lib/quv-cloud-log-agent; a Config built in code has none.
  std::string DataDirectory;
  // max_spool_bytes: bound of the spool's segment files on disk.
  int64_t MaxSpoolBytes = 1073741824;
  // metrics_address: "host:port" of the metrics and health endpoint; the
  // empty text serves none.
  std::string MetricsAddress;
  // health_failing_after: seconds a batch fails before the health check
  // says so. Not documented: tests shorten it.
  int64_t HealthFailingAfter = 30;

  // Not a setting: the keys the configuration sets that are accepted and
  // checked but have no effect, in a fixed order; the server warns of each.
  std::vector<std::string> SetWithoutEffect;
  // One warning per configuration or environment key that no setting uses
  // ("unknown key metrics_adress (did you mean metrics_address?)"), said
  // once the agent log is open.
  std::vector<std::string> UnknownKeys;

  // Not a setting: where the agent log goes unless NoDetach. Fixed for the
  // agent; tests point it into their own directory.
  std::string AgentLogFile = "/var/log/quv-cloud-log-agent/agent.log";

  // The account key, from the key api_key. Never log or print it.
  const std::string& ApiKey() const { return apiKey; }
  void SetApiKey(std::string key) { apiKey = std::move(key); }

 private:
  std::string apiKey;
};

}  // namespace qcla
