// The settings loader: resolves a setting key from five sources in a fixed
// order of precedence and builds the merged settings that the record
// decoder reads.
//
// For a key (compared in lower case), the first source that has it wins:
//   1. the option bound to the key, when the command line set it;
//   2. the environment variable PREFIX_KEY (all upper case), when non-empty;
//   3. the configuration file's top-level entry;
//   4. the built-in default;
//   5. the default of the option bound to the key.
// A file entry that is null counts as present without a value: it hides
// the built-in default but not the option's default.
//
// Thread-safety: none; built and used on the main thread during start-up.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/value.h"

namespace qcla::settings {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

class Loader {
 public:
  // Environment names are Upper(prefix + "_" + key).
  Loader(std::string envPrefix, EnvLookup env);

  void SetDefault(std::string_view key, Value v);
  // Binds an option to `key`: `set` is its value when the command line set
  // it (nullopt otherwise), `optionDefault` its default.
  void BindOption(std::string_view key, std::optional<Value> set, Value optionDefault);

  // Reads the configuration file at `path` (see config_file.h). On failure
  // the loader keeps no file settings.
  Status ReadInConfig(const std::string& path);

  // The resolved value of `key`; nullopt when no source has one.
  std::optional<Value> Get(std::string_view key) const;
  // Whether the configuration gives `key` a value: the command line, the
  // environment (for a key the loader knows, as AllSettings has it) or a
  // file entry that is not null; a default does not count.
  bool IsSet(std::string_view key) const;

  // The value resolved as text (ToText); empty when there is none.
  std::string GetString(std::string_view key) const;

  // Every known key (built-in defaults, bound options, the file's
  // top-level keys) with its resolved value; null where none resolves.
  Value AllSettings() const;

  // The environment variable name consulted for `key`.
  std::string EnvName(std::string_view key) const;

 private:
  struct Binding {
    std::optional<Value> set;
    Value optionDefault;
  };

  std::string envPrefix_;
  EnvLookup env_;
  std::map<std::string, Value> defaults_;
  std::map<std::string, Binding> options_;
  std::map<std::string, Value> file_;  // top-level entries, keys lowered
};

}  // namespace qcla::settings
