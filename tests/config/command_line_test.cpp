/*
 * Checks CommandLine against fixed texts: the help, failure and version texts byte for byte; the
 * values, the help and version flags and the changed set after parsing good argument lists; and
 * the exact message and error code for bad ones. Each case parses with a fresh CommandLine built
 * with hostname "h0", which is the hostname value whenever no --hostname is given.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

namespace qcla {
namespace {

constexpr const char* kOptionLines =
    "  -c, --configfile string   Path to config file (default \"/etc/quv-cloud-log-agent/config.yml\")\n"
    "  -h, --help                Display this help message\n"
    "      --hostname string     Local hostname to send from (default \"web-1\")\n"
    "      --log string          Set the logger configuration, like: --log=\"<root>=TRACE\" (default \"<root>=INFO\")\n"
    "  -d, --no-detach           Don't daemonize and detach from the terminal\n"
    "  -v, --version             Display version and exit\n";

TEST(CommandLineTest, HelpAndVersionTextsByteForByte) {
  CommandLine cl("web-1");
  // The usage line of the help text carries the version, while the usage line after a parse
  // failure does not.
  EXPECT_EQ(cl.HelpText(), std::string("Usage of quv-cloud-log-agent 1.0.0:\n") + kOptionLines);
  EXPECT_EQ(cl.ParseFailureText("unknown flag: --x"),
            std::string("unknown flag: --x\nUsage of quv-cloud-log-agent:\n") + kOptionLines);
  EXPECT_EQ(CommandLine::VersionText(), "quv-cloud-log-agent version: 1.0.0\n");
}

TEST(CommandLineTest, HostnameDefaultIsQuotedOrOmitted) {
  // An empty hostname leaves the help line with no "(default ...)" part, and a hostname holding a
  // quote and a newline is shown escaped inside the quotes.
  EXPECT_EQ(CommandLine("").HelpText().find("Local hostname to send from\n") != std::string::npos, true);
  EXPECT_NE(CommandLine("a\"b\n").HelpText().find("Local hostname to send from (default \"a\\\"b\\n\")\n"),
            std::string::npos);
}

TEST(CommandLineTest, ParsesValidCommandLines) {
  // "-dc /a.yml" bundles a switch with a value option that takes the next argument, and
  // "--configfile=" sets an empty value that still counts as changed. "-d=T" reads T as true, "--"
  // ends option parsing, and words that are not options, a lone "-" included, are skipped. A
  // repeated --hostname keeps the last value, and "--log --no-detach" takes the flag-like next
  // argument as the value.
  struct Case {
    std::vector<std::string> args;
    std::string configfile, log, hostname;
    bool noDetach, help, version;
    std::vector<std::string> changed;
  } cases[] = {
      {{}, "/etc/quv-cloud-log-agent/config.yml", "<root>=INFO", "h0", false, false, false, {}},
      {{"-c", "/a.yml"}, "/a.yml", "<root>=INFO", "h0", false, false, false, {"configfile"}},
      {{"-c/a.yml"}, "/a.yml", "<root>=INFO", "h0", false, false, false, {"configfile"}},
      {{"-c=/a.yml"}, "/a.yml", "<root>=INFO", "h0", false, false, false, {"configfile"}},
      {{"--configfile=/a.yml"}, "/a.yml", "<root>=INFO", "h0", false, false, false, {"configfile"}},
      {{"--configfile", "/a.yml"}, "/a.yml", "<root>=INFO", "h0", false, false, false, {"configfile"}},
      {{"--configfile="}, "", "<root>=INFO", "h0", false, false, false, {"configfile"}},
      {{"-dc", "/a.yml"}, "/a.yml", "<root>=INFO", "h0", true, false, false, {"configfile", "no-detach"}},
      {{"-dc/a.yml"}, "/a.yml", "<root>=INFO", "h0", true, false, false, {"configfile", "no-detach"}},
      {{"--no-detach=false"}, "/etc/quv-cloud-log-agent/config.yml", "<root>=INFO", "h0", false, false,
       false, {"no-detach"}},
      {{"-d=false"}, "/etc/quv-cloud-log-agent/config.yml", "<root>=INFO", "h0", false, false, false,
       {"no-detach"}},
      {{"-d=T"}, "/etc/quv-cloud-log-agent/config.yml", "<root>=INFO", "h0", true, false, false,
       {"no-detach"}},
      {{"plain", "--log", "<root>=TRACE", "-", "more"}, "/etc/quv-cloud-log-agent/config.yml",
       "<root>=TRACE", "h0", false, false, false, {"log"}},
      {{"--hostname", "x", "--hostname=y"}, "/etc/quv-cloud-log-agent/config.yml", "<root>=INFO", "y",
       false, false, false, {"hostname"}},
      {{"--", "-d", "--bogus"}, "/etc/quv-cloud-log-agent/config.yml", "<root>=INFO", "h0", false, false,
       false, {}},
      {{"-hv"}, "/etc/quv-cloud-log-agent/config.yml", "<root>=INFO", "h0", false, true, true,
       {"help", "version"}},
      {{"--log", "--no-detach"}, "/etc/quv-cloud-log-agent/config.yml", "--no-detach", "h0", false, false,
       false, {"log"}},
  };
  for (const auto& c : cases) {
    CommandLine cl("h0");
    std::string label = ::testing::PrintToString(c.args);
    // ASSERT ends the whole test at the first case that fails to parse, so later cases go
    // unchecked.
    ASSERT_TRUE(cl.Parse(c.args).ok()) << label;
    EXPECT_EQ(cl.Get("configfile"), c.configfile) << label;
    EXPECT_EQ(cl.Get("log"), c.log) << label;
    EXPECT_EQ(cl.Get("hostname"), c.hostname) << label;
    EXPECT_EQ(cl.Get("no-detach") == "true", c.noDetach) << label;
    EXPECT_EQ(cl.help(), c.help) << label;
    EXPECT_EQ(cl.version(), c.version) << label;
    // Changed must hold for the names in the case's list and fail for every other flag, including
    // flags never given.
    for (const char* name : {"configfile", "help", "hostname", "log", "no-detach", "version"}) {
      bool want = std::find(c.changed.begin(), c.changed.end(), name) != c.changed.end();
      EXPECT_EQ(cl.Changed(name), want) << label << " " << name;
    }
  }
}

TEST(CommandLineTest, ParserMessages) {
  // Messages name the part of a bundle still unread: "-dxc" consumes d and reports x in "-xc", and
  // "-dc" reports c alone. "-d=" reads '=' as an unknown shorthand, and a bad "=" value on a
  // shorthand shows the flag without its dash, as "d=yes". The last case reports an unknown flag
  // even though --help follows it.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-dxc"}, "unknown shorthand flag: 'x' in -xc"},
      {{"-d="}, "unknown shorthand flag: '=' in -="},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      {{"--configfile"}, "flag needs an argument: --configfile"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"-dc"}, "flag needs an argument: 'c' in -c"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--no-detach=maybe"},
       "invalid argument \"maybe\" for --no-detach=maybe: parsing \"maybe\": invalid syntax"},
      {{"--help="}, "invalid argument \"\" for --help=: parsing \"\": invalid syntax"},
      {{"-d=yes"}, "invalid argument \"yes\" for d=yes: parsing \"yes\": invalid syntax"},
      {{"-hd=no"}, "invalid argument \"no\" for d=no: parsing \"no\": invalid syntax"},
      {{"ok", "--log", "x", "--nope", "--help"}, "unknown flag: --nope"},
  };
  for (const auto& c : cases) {
    CommandLine cl("h0");
    Status err = cl.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(err.ok()) << label;
    // Every failure here carries kCommandLine, whatever its message.
    EXPECT_EQ(err.code(), ErrorCode::kCommandLine) << label;
    EXPECT_EQ(err.message(), c.message) << label;
  }
}

}  // namespace
}  // namespace qcla
