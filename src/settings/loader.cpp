/*
 * Holds three source maps (built-in defaults, bound options and file entries), all keyed by the
 * lower-cased key, plus an environment lookup that is called on demand. Get walks the sources in
 * precedence order on every call and caches nothing, so a later SetDefault, BindOption or
 * ReadInConfig shows up in the next lookup. IsSet reads the same maps, and AllSettings calls Get
 * for each key.
 */
#include "settings/loader.h"

#include <set>

#include "settings/config_file.h"

namespace qcla::settings {

Loader::Loader(std::string envPrefix, EnvLookup env)
    : envPrefix_(std::move(envPrefix)), env_(std::move(env)) {}

void Loader::SetDefault(std::string_view key, Value v) { defaults_[Lower(key)] = std::move(v); }

void Loader::BindOption(std::string_view key, std::optional<Value> set, Value optionDefault) {
  options_[Lower(key)] = Binding{std::move(set), std::move(optionDefault)};
}

Status Loader::ReadInConfig(const std::string& path) {
  auto file = ReadConfigFile(path);
  // Cleared before the error check, so a failed read also drops the settings of an earlier
  // ReadInConfig.
  file_.clear();
  if (!file) return file.error();
  // ParseConfig has already lowered these keys, so they match the lowered lookup keys.
  for (const auto& [key, value] : file->entries()) file_.insert_or_assign(key, value);
  return {};
}

std::string Loader::EnvName(std::string_view key) const {
  return Upper(envPrefix_ + "_" + std::string(key));
}

std::optional<Value> Loader::Get(std::string_view rawKey) const {
  std::string key = Lower(rawKey);
  auto option = options_.find(key);
  if (option != options_.end() && option->second.set) return *option->second.set;
  if (env_) {
    // An environment variable set to the empty string counts as unset and falls through to the
    // file.
    if (auto text = env_(EnvName(key)); text && !text->empty()) return Value::Text(*text);
  }
  // A null file entry sets this flag, which skips the built-in default but still reaches the
  // option's default. With no option bound, the result is nullopt.
  bool hideDefault = false;
  if (auto entry = file_.find(key); entry != file_.end()) {
    if (!entry->second.isNull()) return entry->second;
    hideDefault = true;
  }
  if (!hideDefault) {
    if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  }
  if (option != options_.end()) return option->second.optionDefault;
  return std::nullopt;
}

bool Loader::IsSet(std::string_view rawKey) const {
  std::string key = Lower(rawKey);
  auto option = options_.find(key);
  if (option != options_.end() && option->second.set) return true;
  auto entry = file_.find(key);
  // The environment counts only for keys that some map knows, the same keys AllSettings lists; a
  // key found only in the environment is not set.
  bool known = option != options_.end() || entry != file_.end() || defaults_.contains(key);
  if (known && env_) {
    if (auto text = env_(EnvName(key)); text && !text->empty()) return true;
  }
  return entry != file_.end() && !entry->second.isNull();
}

std::string Loader::GetString(std::string_view key) const {
  auto v = Get(key);
  return v ? ToText(*v) : std::string();
}

Value Loader::AllSettings() const {
  // A sorted set unites the keys of the three maps, so each key appears once and the result is in
  // key order. Keys found only in the environment are absent.
  std::set<std::string> keys;
  for (const auto& [key, _] : defaults_) keys.insert(key);
  for (const auto& [key, _] : options_) keys.insert(key);
  for (const auto& [key, _] : file_) keys.insert(key);
  std::vector<Entry> entries;
  for (const auto& key : keys) {
    auto v = Get(key);
    entries.emplace_back(key, v ? std::move(*v) : Value());
  }
  return Value::MakeMap(std::move(entries));
}

}  // namespace qcla::settings
