#include "settings/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "settings/readers/readers.h"
#include "text/quote.h"

namespace qcla::settings {

std::string ConfigTypeOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot + 1));
}

namespace {

using Reader = Result<Value> (*)(std::string_view);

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

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path));
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno("read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      ::close(fd);
      return Fail(fmt::format("read {}: larger than {} bytes", path, kMaxConfigBytes));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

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
  if (ReaderFor(type) == nullptr) return Fail(Unsupported(type));
  auto bytes = ReadWhole(path);
  if (!bytes) return Fail(bytes.error());
  return ParseConfig(type, *bytes);
}

}  // namespace qcla::settings
