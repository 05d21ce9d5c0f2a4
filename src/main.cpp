// Entry point: load the settings, build the server, start it, and turn the
// outcome into the process's exit status (0, 1, 2 or 255).
#include <cstdlib>

#include "config/config.h"
#include "core/server.h"
#include "logging/logger.h"

int main() {
  qcla::Config config;
  config.NoDetach = true;
  config.LogLevels = "<root>=INFO";
  qcla::Server server(std::move(config));
  if (auto err = server.Start()) {
    LOG_CRITICAL("Failed to start server: {}", err.message());
    return 255;
  }
  return 0;
}
