// NewConfigFromEnv: builds the Config from the command line, the
// environment, the configuration file and the built-in defaults.
//
// Everything it takes from the process comes in through ProcessContext, so
// that tests can run it with their own arguments, environment and host
// name, without a metadata lookup; only the lookup itself (setInstanceId)
// reads its two AWS_EC2_METADATA_* variables from the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "settings/loader.h"

namespace qcla {

struct ProcessContext {
  std::vector<std::string> args;  // the arguments after the program name
  settings::EnvLookup env;        // environment variables
  std::vector<std::string> envNames;  // the names of every environment variable
  std::string hostname;           // the system's host name; empty if unknown
  // Where the help, version and parse-failure texts go (standard error).
  std::function<void(std::string_view)> writeStderr;
  // The instance identity lookup, the last loading step; none skips it.
  std::function<void(Config&)> lookupInstanceId;
};

// The loading sequence:
//  1. parse the command line; a syntax error writes the message and the
//     option lines and returns an Error with ErrorCode::kCommandLine;
//  2./3. --help (before --version) writes its text and returns
//     Error::Usage();
//  4. start from an empty Config;
//  5./6. read the configuration file named by config_file; a failure is
//     returned unless the name is exactly the default path;
//  7. decode the merged settings into the Config;
//  8. append report_directories and rds_slow_queries_instances;
//  9. apiKey from api_key and QuvCloudLogUrl from quv_cloud_log_url;
// 10. the instance identity lookup.
// Other errors carry ErrorCode::kFailure and the message for the
// "Failed to configure the application" line.
[[nodiscard]] Result<Config> NewConfigFromEnv(const ProcessContext& process);

// The settings loader with the built-in defaults and no option bindings:
// for listing them and for tests.
void RegisterDefaults(settings::Loader& loader);

}  // namespace qcla
