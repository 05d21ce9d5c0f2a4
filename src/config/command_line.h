// The command line: the option set of the agent, its parser, and the help
// and version texts.
//
// Syntax, left to right: a plain argument (not starting with "-", or "-"
// alone) is ignored wherever it stands; "--" ends the options; "--name" or
// "--name=value" names a long option (a text option without "=" takes the
// next argument); "-abc" is a group of short letters (a boolean letter is
// set and reading goes on; a text letter takes the rest of the group, its
// text after "=", or the next argument when it ends the group). An option
// given twice keeps its last value.
//
// Thread-safety: none; parsed once on the main thread at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qcla {

inline constexpr std::string_view kProgramName = "quv-cloud-log-agent";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kDefaultConfigFile = "/etc/quv-cloud-log-agent/config.yml";
inline constexpr std::string_view kDefaultLogLevels = "<root>=INFO";

class CommandLine {
 public:
  // `hostnameDefault` is the host name the system reports at start-up
  // (empty if unknown): the default of --hostname.
  explicit CommandLine(std::string hostnameDefault);

  // Parses the arguments that follow the program name. A syntax error
  // gives an Error with ErrorCode::kCommandLine whose message is the
  // parser's message alone (see ParseFailureText for what to print).
  Status Parse(const std::vector<std::string>& args);

  bool help() const { return Bool("help"); }
  bool version() const { return Bool("version"); }

  // Whether the command line set the option with this long name.
  bool Changed(std::string_view name) const;
  // The option's current text ("true"/"false" for booleans) and default.
  const std::string& Get(std::string_view name) const;
  const std::string& Default(std::string_view name) const;
  bool IsBool(std::string_view name) const;

  // "Usage of quv-cloud-log-agent 1.0.0:" and the option lines.
  std::string HelpText() const;
  // The parser's message, "Usage of quv-cloud-log-agent:" and the option
  // lines, each ending in a line feed.
  std::string ParseFailureText(std::string_view message) const;
  // "quv-cloud-log-agent version: 1.0.0" and a line feed.
  static std::string VersionText();

 private:
  struct Option {
    std::string name;
    char shorthand;  // '\0' for none
    bool isBool;
    std::string help;
    std::string defaultValue;
    std::string value;
    bool changed = false;
  };

  const Option& Find(std::string_view name) const;
  Option* FindLong(std::string_view name);
  Option* FindShort(char c);
  bool Bool(std::string_view name) const { return Get(name) == "true"; }
  // Sets an option from the command line; `origin` is how the user wrote
  // it, for the message of a bad boolean value.
  Status Set(Option& option, const std::string& value, std::string_view origin);
  Status ParseLong(const std::string& arg, const std::vector<std::string>& args, size_t& next);
  Status ParseShortGroup(const std::string& arg, const std::vector<std::string>& args, size_t& next);
  std::string OptionLines() const;

  std::vector<Option> options_;  // ordered by long name
};

}  // namespace qcla
