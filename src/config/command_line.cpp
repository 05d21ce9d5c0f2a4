/*
 * Parses the agent's command line against a fixed table of six options, each holding its default,
 * its current value, whether it takes no argument (isBool) and whether it was set. Parse walks the
 * arguments once, handing "--name" forms to ParseLong and "-abc" groups to ParseShortGroup; both
 * may consume the following argument as a value and store through Set. Afterwards the getters look
 * options up by long name, and OptionLines renders the same table as aligned help text for the
 * help and parse-failure messages.
 */
#include "config/command_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "settings/conversions.h"
#include "text/quote.h"

namespace qcla {

namespace {

Error ParseError(std::string message) { return Error(ErrorCode::kCommandLine, std::move(message)); }

}  // namespace

CommandLine::CommandLine(std::string hostnameDefault) {
  options_ = {
      {"configfile", 'c', false, "Path to config file", std::string(kDefaultConfigFile), {}},
      {"help", 'h', true, "Display this help message", "false", {}},
      {"hostname", '\0', false, "Local hostname to send from", std::move(hostnameDefault), {}},
      {"log", '\0', false, "Set the logger configuration, like: --log=\"<root>=TRACE\"",
       std::string(kDefaultLogLevels), {}},
      {"no-detach", 'd', true, "Don't daemonize and detach from the terminal", "false", {}},
      {"version", 'v', true, "Display version and exit", "false", {}},
  };
  // Every option starts at its default, so Get returns the default and Changed stays false until
  // Set runs for it.
  for (auto& o : options_) o.value = o.defaultValue;
}

const CommandLine::Option& CommandLine::Find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return o;
  }
  // An unknown name therefore reads the configfile entry instead of failing.
  return options_.front();  // only the fixed names above are asked for
}

CommandLine::Option* CommandLine::FindLong(std::string_view name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

CommandLine::Option* CommandLine::FindShort(char c) {
  for (auto& o : options_) {
    // The '\0' test keeps options without a shorthand from matching a NUL character.
    if (o.shorthand != '\0' && o.shorthand == c) return &o;
  }
  return nullptr;
}

bool CommandLine::Changed(std::string_view name) const { return Find(name).changed; }
const std::string& CommandLine::Get(std::string_view name) const { return Find(name).value; }
const std::string& CommandLine::Default(std::string_view name) const { return Find(name).defaultValue; }
bool CommandLine::IsBool(std::string_view name) const { return Find(name).isBool; }

Status CommandLine::Set(Option& option, const std::string& value, std::string_view origin) {
  if (option.isBool) {
    auto b = settings::ParseBool(value);
    if (!b) {
      return ParseError(fmt::format("invalid argument {} for {}: {}", text::Quote(value), origin,
                                    b.error().message()));
    }
    // Whatever spelling ParseBool accepted, a bool option's value is stored as exactly "true" or
    // "false"; e.g. "--no-detach=0" stores "false".
    option.value = *b ? "true" : "false";
  } else {
    option.value = value;
  }
  option.changed = true;
  return {};
}

Status CommandLine::ParseLong(const std::string& arg, const std::vector<std::string>& args,
                              size_t& next) {
  std::string_view name = std::string_view(arg).substr(2);
  // The name is what follows "--"; "---x" and "--=x" are syntax errors.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return ParseError(fmt::format("bad flag syntax: {}", arg));
  }
  size_t eq = name.find('=');
  std::string_view bare = name.substr(0, eq);
  Option* option = FindLong(bare);
  if (option == nullptr) return ParseError(fmt::format("unknown flag: --{}", bare));
  // The value is everything after the first '=', possibly empty.
  if (eq != std::string_view::npos) return Set(*option, std::string(name.substr(eq + 1)), arg);
  if (option->isBool) return Set(*option, "true", arg);
  // A string option takes the next argument whatever it looks like, and advancing `next` makes
  // Parse skip it; e.g. "--log -x" sets log to "-x".
  if (next < args.size()) return Set(*option, args[next++], arg);
  return ParseError(fmt::format("flag needs an argument: {}", arg));
}

Status CommandLine::ParseShortGroup(const std::string& arg, const std::vector<std::string>& args,
                                    size_t& next) {
  std::string_view rest = std::string_view(arg).substr(1);
  while (!rest.empty()) {
    char c = rest[0];
    Option* option = FindShort(c);
    if (option == nullptr) {
      return ParseError(fmt::format("unknown shorthand flag: {} in -{}",
                                    text::QuoteRune(static_cast<unsigned char>(c)), rest));
    }
    std::string_view group = rest;  // this letter and what follows it
    // Requires at least one character after '='; "-c=" alone falls through, and for the non-bool c
    // the value becomes "=".
    if (rest.size() > 2 && rest[1] == '=') {
      // "-c=value": the value runs to the end of the group.
      return Set(*option, std::string(rest.substr(2)), group);
    }
    // Bool letters chain: "-dh" sets no-detach, then loops on to set help.
    if (option->isBool) {
      if (auto err = Set(*option, "true", group); !err.ok()) return err;
      rest.remove_prefix(1);
      continue;
    }
    // A string letter takes the rest of the group as its value ("-cfile" gives "file"); only a
    // letter ending the group takes the next argument.
    if (rest.size() > 1) return Set(*option, std::string(rest.substr(1)), group);
    if (next < args.size()) return Set(*option, args[next++], group);
    return ParseError(fmt::format("flag needs an argument: {} in -{}",
                                  text::QuoteRune(static_cast<unsigned char>(c)), rest));
  }
  return {};
}

Status CommandLine::Parse(const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    // Plain arguments and a lone "-" are skipped, not refused; the first error ends parsing.
    if (arg.size() < 2 || arg[0] != '-') continue;  // plain argument
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--": the rest is plain
      if (auto err = ParseLong(arg, args, next); !err.ok()) return err;
    } else {
      if (auto err = ParseShortGroup(arg, args, next); !err.ok()) return err;
    }
  }
  return {};
}

std::string CommandLine::OptionLines() const {
  std::vector<std::string> left;
  size_t width = 0;
  for (const auto& o : options_) {
    std::string l = o.shorthand != '\0' ? fmt::format("  -{}, --{}", o.shorthand, o.name)
                                        : fmt::format("      --{}", o.name);
    if (!o.isBool) l += " string";
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option& o = options_[i];
    out += left[i];
    // Pads each left column to the widest plus three spaces, so with a widest column of 23
    // characters every help text starts at column 26.
    out.append(width + 3 - left[i].size(), ' ');
    out += o.help;
    // Bool options and empty defaults show no default.
    if (!o.isBool && !o.defaultValue.empty()) {
      out += fmt::format(" (default {})", text::Quote(o.defaultValue));
    }
    out.push_back('\n');
  }
  return out;
}

std::string CommandLine::HelpText() const {
  return fmt::format("Usage of {} {}:\n", kProgramName, kVersion) + OptionLines();
}

std::string CommandLine::ParseFailureText(std::string_view message) const {
  return fmt::format("{}\nUsage of {}:\n", message, kProgramName) + OptionLines();
}

std::string CommandLine::VersionText() { return fmt::format("{} version: {}\n", kProgramName, kVersion); }

}  // namespace qcla
