/*
 * Maps a path's extension to a reader function, bounds how much of the file is read, and turns the
 * reader's mapping into one whose top-level keys are lower-cased. ReadConfigFile runs the same
 * type lookup as ParseConfig before it touches the file system, then hands the file's content to
 * ParseConfig.
 */
#include "settings/config_file.h"

#include <fmt/format.h>

#include "settings/readers/readers.h"
#include "sys/whole_file.h"
#include "text/path.h"
#include "text/quote.h"

namespace qcla::settings {

// Only the last path component is searched, so a dot in a directory name does not count:
// "/etc/app.d/conf" gives "" and "a/b.tar.yaml" gives "yaml".
std::string ConfigTypeOf(std::string_view path) {
  std::string_view base = text::BaseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot + 1));
}

namespace {

using Reader = Result<Value> (*)(std::string_view);

// Matching is exact and case-sensitive, so "YAML" yields nullptr and is reported as unsupported.
Reader ReaderFor(std::string_view type) {
  if (type == "yaml" || type == "yml") return &ReadYaml;
  if (type == "json") return &ReadJson;
  if (type == "toml") return &ReadToml;
  if (type == "hcl") return &ReadHcl;
  if (type == "properties" || type == "props" || type == "prop") return &ReadProperties;
  return nullptr;
}

Error Unsupported(std::string_view type) {
  return Error::Msg(fmt::format("Unsupported Config Type {}", text::Quote(type)));
}

// A configuration is a few kilobytes; the bound keeps a path that names a
// device or an endless pipe from eating the memory.
constexpr size_t kMaxConfigBytes = 64 << 20;

}  // namespace

// Only top-level keys are lowered; values, nested mappings included, go to the builder unchanged.
Result<Value> ParseConfig(std::string_view type, std::string_view bytes) {
  Reader reader = ReaderFor(type);
  if (reader == nullptr) return Fail(Unsupported(type));
  auto parsed = reader(bytes);
  if (!parsed) return Fail(fmt::format("While parsing config: {}", parsed.error().message()));
  MapBuilder lowered;
  for (const auto& [key, value] : parsed->entries()) lowered.set(Lower(key), value);
  return std::move(lowered).Build(parsed->mapKeys());
}

Result<Value> ReadConfigFile(const std::string& path) {
  std::string type = ConfigTypeOf(path);
  // The type is checked first so an unsupported extension fails without opening the file;
  // ParseConfig repeats the lookup on the content.
  if (ReaderFor(type) == nullptr) return Fail(Unsupported(type));
  auto file = sys::ReadWholeFile(path, kMaxConfigBytes);
  if (!file) return Fail(file.error());
  // The read stops at the bound and flags truncation, and a truncated file is rejected rather than
  // parsed in part.
  if (file->truncated) {
    return Fail(fmt::format("read {}: larger than {} bytes", path, kMaxConfigBytes));
  }
  return ParseConfig(type, file->content);
}

}  // namespace qcla::settings
