#include "sources/tail/resume.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "spool/file_identity.h"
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
  auto same = spool::IsSameFile(fd.get(), path, saved);
  if (!same || !*same) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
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
    std::string candidate = (dir == "/" ? "" : dir) + "/" + e->d_name;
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
    // Shorter than the saved offset: truncated since, all of it is new.
    if (*size < offset) return {ResumePlan::From::kStart, 0, {}};
    return {ResumePlan::From::kOffset, offset, {}};
  }
  std::string name;
  int64_t size = 0;
  if (rotations && FindRenamed(path, saved->identity, name, size) == Search::kFound) {
    return {ResumePlan::From::kRotated, size < offset ? 0 : offset, std::move(name)};
  }
  // The saved file is gone: whatever the path names now came after it.
  if (fd) return {ResumePlan::From::kStart, 0, {}};
  return {};
}

bool SavedFileExists(const FilePosition& saved) {
  sys::Fd fd = OpenRegular(saved.path);
  if (SizeIfSame(fd, saved.path, saved.identity)) return true;
  std::string name;
  int64_t size = 0;
  return FindRenamed(saved.path, saved.identity, name, size) != Search::kNotFound;
}

}  // namespace qcla::tail
