// The agent binary's exit statuses for help, version, bad command lines,
// bad configurations and a failed start.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace qcla {
namespace {

std::string Hostname() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

TEST(ConfigExitStatusTest, StatusesAndMessages) {
  testing::TempDir dir;
  testing::WriteFile(dir / "broken.yml", "files: [\n");
  testing::WriteFile(dir / "rds.yml", "rds_slow_queries_instances: {host: h, password: pw-never-shown}\n");
  testing::WriteFile(dir / "zero-queue.yml", "max_queue_bytes: 0\n");
  testing::WriteFile(dir / "negative-queue.yml", "max_queue_bytes: -5\n");
  testing::WriteFile(dir / "zero-spool.yml", "max_spool_bytes: 0\n");
  testing::WriteFile(dir / "no-ca.yml", "tls_ca_file: " + (dir / "missing-ca.pem") + "\n");

  // A password with a raw "/" would make the host "localhost"; a port
  // past 65535 would wrap; an empty port would mean the default.
  const char* badUrls[] = {"http://localhost:pa/ss-never-shown@127.0.0.1:8080",
                           "http://127.0.0.1:84866", "http://127.0.0.1:/", "ftp://127.0.0.1/"};
  for (size_t i = 0; i < std::size(badUrls); ++i) {
    testing::WriteFile(dir / fmt::format("url{}.yml", i),
                       fmt::format("quv_cloud_log_url: \"{}\"\napi_key: key-never-shown\n", badUrls[i]));
  }
  testing::WriteFile(dir / "unreachable.yml",
                     fmt::format("quv_cloud_log_url: http://127.0.0.1:{}\napi_key: key-never-shown\n"
                                 "no_detach: true\ndata_directory: {}\n",
                                 testing::FreePort(), dir / "spool"));
  std::string help = fmt::format(
      "Usage of quv-cloud-log-agent 1.0.0:\n"
      "  -c, --configfile string   Path to config file (default \"/etc/quv-cloud-log-agent/config.yml\")\n"
      "  -h, --help                Display this help message\n"
      "      --hostname string     Local hostname to send from{}\n"
      "      --log string          Set the logger configuration, like: --log=\"<root>=TRACE\" (default \"<root>=INFO\")\n"
      "  -d, --no-detach           Don't daemonize and detach from the terminal\n"
      "  -v, --version             Display version and exit\n",
      Hostname().empty() ? "" : fmt::format(" (default \"{}\")", Hostname()));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;  // "=..." for the whole text
  } cases[] = {
      {{"--help", "-c", dir / "broken.yml"}, 0, "=" + help},
      {{"-v", "extra", "args"}, 0, "=quv-cloud-log-agent version: 1.0.0\n"},
      {{"--bogus"}, 2, "unknown flag: --bogus\nUsage of quv-cloud-log-agent:\n  -c, --configfile"},
      {{"-d=maybe"}, 2, "invalid argument \"maybe\" for d=maybe: "},
      {{"-c"}, 2, "flag needs an argument: 'c' in -c\n"},
      {{"-c", dir / "missing.yml"}, 1,
       " CRITICAL  main.cpp:" },
      {{"-c", dir / "missing.yml"}, 1,
       "Failed to configure the application: open " + (dir / "missing.yml") + ": No such file or directory\n"},
      {{"-c", dir / "broken.yml"}, 1, "Failed to configure the application: While parsing config: line 2"},
      {{"-c", dir / "rds.yml"}, 1, "Failed to configure the application: Invalid rds_slow_queries_instances"},
      {{"-c", dir / "zero-queue.yml"}, 1,
       "Failed to configure the application: max_queue_bytes must be a positive number of bytes, not 0\n"},
      {{"-c", dir / "negative-queue.yml"}, 1,
       "Failed to configure the application: max_queue_bytes must be a positive number of bytes, not -5\n"},
      {{"-c", dir / "zero-spool.yml"}, 1,
       "Failed to configure the application: max_spool_bytes must be a positive number of bytes, not 0\n"},
      {{"-c", dir / "no-ca.yml"}, 1,
       "Failed to configure the application: tls_ca_file: open " + (dir / "missing-ca.pem") +
           ": No such file or directory\n"},
      {{"-c", dir / "url0.yml"}, 1,
       "Failed to configure the application: quv_cloud_log_url: unusable URL: the part before "
       "the host holds \"/\", \"?\" or \"#\" (write them as %2F, %3F and %23)\n"},
      {{"-c", dir / "url1.yml"}, 1,
       "Failed to configure the application: quv_cloud_log_url: unusable URL: the port must be a "
       "number from 1 to 65535\n"},
      {{"-c", dir / "url2.yml"}, 1,
       "Failed to configure the application: quv_cloud_log_url: unusable URL: the port must be a "
       "number from 1 to 65535\n"},
      {{"-c", dir / "url3.yml"}, 1,
       "Failed to configure the application: quv_cloud_log_url: unusable URL: only http and https "
       "are spoken\n"},
      {{"-c", dir / "unreachable.yml"}, 255, "Failed to start server: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QCLA_AGENT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::Subprocess agent(argv);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(agent.Wait(), c.status) << label << "\n" << agent.Stderr();
    std::string err = agent.Stderr();
    if (c.stderrHas.rfind("=", 0) == 0) {
      EXPECT_EQ(err, c.stderrHas.substr(1)) << label;
    } else {
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << label << "\n" << err;
    }
    EXPECT_EQ(err.find("never-shown"), std::string::npos) << label;
    EXPECT_EQ(agent.Stdout(), "") << label;
  }
}

}  // namespace
}  // namespace qcla
