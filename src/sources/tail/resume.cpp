#include "sources/tail/resume.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>

#include "sys/file_identity.h"
#include "sys/fd.h"

namespace qcla::tail {

namespace {

std::string Directory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens `path` for reading without waiting (it may name a pipe).
sys::Fd OpenRegular(const std::string& path) {
  sys::Fd fd;
  do {
    fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (!fd && errno == EINTR);
  struct stat st;
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.Reset(-1);
  return fd;
}

// The size of `fd` when it is the saved file; none otherwise.
std::optional<int64_t> SizeIfSame(const sys::Fd& fd, const std::string& path,
                                  const FileIdentity& saved) {
  if (!fd) return std::nullopt;
  auto same = sys::IsSameFile(fd.get(), path, saved);
  if (!same || !*same) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& dir, const char* name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

bool Before(const timespec& a, const timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) < std::tie(b.tv_sec, b.tv_nsec);
}

// Whether `name` is a rotated name of the file `base`: `base`, a separator,
// then a number or a date (digits and separators only: `app.log.1`,
// `app.log-20240101`). A compressed copy (`app.log.2.gz`) cannot be read as
// text, and a name such as `app.log.old` is not a rotation's.
bool RotatedName(std::string_view name, std::string_view base) {
  if (name.size() < base.size() + 2 || !name.starts_with(base)) return false;
  auto separator = [](char c) { return c == '.' || c == '-' || c == '_'; };
  if (!separator(name[base.size()])) return false;
  bool digit = false;
  for (char c : name.substr(base.size() + 1)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!separator(c)) {
      return false;
    }
  }
  return digit;
}

// Orders two generations of one file, oldest first: by last write, and
// when that is the same (a coarse clock), by the rotation suffix: `.2` was
// rotated before `.1`, `-20240101` before `-20240102`.
bool Older(const timespec& aTime, std::string_view aSuffix, const timespec& bTime,
           std::string_view bSuffix) {
  if (Before(aTime, bTime)) return true;
  if (Before(bTime, aTime)) return false;
  auto numeric = [](std::string_view s) {
    return !s.empty() && s.size() < 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (numeric(aSuffix) && numeric(bSuffix)) {
    return std::stoul(std::string(aSuffix)) > std::stoul(std::string(bSuffix));
  }
  return aSuffix < bSuffix;
}

// The files of `path`'s directory rotated from `path` after the saved file
// `saved` (found as `savedName`), oldest first: they were written to, under
// the path's name, after the saved file was let go.
std::vector<std::string> LaterGenerations(const std::string& path, const std::string& savedName,
                                          const FileIdentity& saved) {
  struct stat savedSt;
  if (::stat(savedName.c_str(), &savedSt) != 0) return {};
  const std::string base = BaseName(path);
  const std::string savedSuffix = BaseName(savedName).substr(
      std::min(BaseName(savedName).size(), base.size() + 1));
  struct Generation {
    std::string path;
    std::string suffix;
    timespec written;
  };
  std::vector<Generation> found;
  std::string dir = Directory(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    if (!RotatedName(e->d_name, base)) continue;
    std::string candidate = Join(dir, e->d_name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<uint64_t>(st.st_dev) == saved.device &&
        static_cast<uint64_t>(st.st_ino) == saved.inode) {
      continue;
    }
    std::string suffix = std::string(e->d_name + base.size() + 1);
    if (!Older(savedSt.st_mtim, savedSuffix, st.st_mtim, suffix)) continue;
    found.push_back({std::move(candidate), std::move(suffix), st.st_mtim});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Generation& a, const Generation& b) {
    return Older(a.written, a.suffix, b.written, b.suffix);
  });
  std::vector<std::string> out;
  for (Generation& g : found) out.push_back(std::move(g.path));
  return out;
}

enum class Search { kFound, kNotFound, kUnreadable };

// Looks for the saved file among the entries of the path's directory
// (other than the path itself): a cheap device and inode comparison first,
// the head's checksum only for the one that matches.
Search FindRenamed(const std::string& path, const FileIdentity& saved, std::string& name,
                   int64_t& size) {
  std::string dir = Directory(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Search::kUnreadable;
  Search result = Search::kNotFound;
  while (dirent* e = ::readdir(d)) {
    if (e->d_ino != saved.inode) continue;
    std::string candidate = Join(dir, e->d_name);
    if (candidate == path) continue;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_dev) != saved.device ||
        static_cast<uint64_t>(st.st_ino) != saved.inode) {
      continue;
    }
    sys::Fd fd = OpenRegular(candidate);
    if (auto n = SizeIfSame(fd, candidate, saved)) {
      name = std::move(candidate);
      size = *n;
      result = Search::kFound;
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

ResumePlan PlanResume(const std::string& path, const FilePosition* saved, bool rotations) {
  if (!saved) return {};
  const auto offset = static_cast<int64_t>(saved->offset);
  sys::Fd fd = OpenRegular(path);
  if (auto size = SizeIfSame(fd, path, saved->identity)) {
    // Shorter than the saved offset: its tail is gone (a power cut, say),
    // and what is left was read already. Its end is where new lines go.
    if (*size < offset) return {ResumePlan::From::kOffset, *size, {}, {}, offset - *size};
    return {ResumePlan::From::kOffset, offset, {}, {}, 0};
  }
  std::string name;
  int64_t size = 0;
  if (rotations && FindRenamed(path, saved->identity, name, size) == Search::kFound) {
    ResumePlan plan{ResumePlan::From::kRotated, std::min(size, offset), name, {}, 0};
    plan.missing = std::max<int64_t>(offset - size, 0);
    plan.generations = LaterGenerations(path, name, saved->identity);
    return plan;
  }
  // The saved file is gone: whatever the path names now came after it.
  if (fd) return {ResumePlan::From::kStart, 0, {}, {}, 0};
  return {};
}

bool SavedFileExists(const FilePosition& saved) {
  sys::Fd fd = OpenRegular(saved.path);
  if (SizeIfSame(fd, saved.path, saved.identity)) return true;
  std::string name;
  int64_t size = 0;
  return FindRenamed(saved.path, saved.identity, name, size) != Search::kNotFound;
}

std::optional<timespec> StateWrittenAt(const std::string& dataDirectory) {
  if (dataDirectory.empty()) return std::nullopt;
  DIR* d = ::opendir(dataDirectory.c_str());
  if (!d) return std::nullopt;
  std::optional<timespec> newest;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::stat(Join(dataDirectory, e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!newest || Before(*newest, st.st_mtim)) newest = st.st_mtim;
  }
  ::closedir(d);
  return newest;
}

bool WrittenSince(const std::string& path, const timespec& since) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !Before(st.st_mtim, since);
}

}  // namespace qcla::tail
