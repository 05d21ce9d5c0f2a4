#include "spool/data_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace qcla::spool {

namespace {

Status MakeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return Error::FromErrno("mkdir", path);
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return Error::FromErrno("mkdir", path);
  if (Status s = MakeDirectories(path.substr(0, slash)); !s.ok()) return s;
  if (::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) return {};
  return Error::FromErrno("mkdir", path);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<DataDirectory> DataDirectory::Open(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return Fail("the data directory is empty");
  if (Status s = MakeDirectories(path); !s.ok()) return Fail(s);
  sys::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(Error::FromErrno("open", path));
  std::string lockPath = path + "/" + kLockName;
  sys::Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!lock) return Fail(Error::FromErrno("open", lockPath));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(fmt::format("lock {}: the data directory is in use by another agent", lockPath));
    }
    return Fail(Error::FromErrno("lock", lockPath));
  }
  return DataDirectory(std::move(path), std::move(dir), std::move(lock));
}

std::string DataDirectory::File(std::string_view name) const {
  return fmt::format("{}/{}", path_, name);
}

Status DataDirectory::Sync() const {
  if (::fsync(dir_.get()) != 0) return Error::FromErrno("sync", path_);
  return {};
}

Status DataDirectory::ReplaceFile(std::string_view name, std::string_view content,
                                  bool durable) const {
  std::string target = File(name);
  std::string temp = target + ".tmp";
  sys::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) return Error::FromErrno("open", temp);
  Status s = WriteAll(fd.get(), content, temp);
  if (s.ok() && durable && ::fdatasync(fd.get()) != 0) s = Error::FromErrno("sync", temp);
  if (s.ok() && ::rename(temp.c_str(), target.c_str()) != 0) s = Error::FromErrno("rename", temp);
  if (!s.ok()) {
    ::unlink(temp.c_str());
    return s;
  }
  return durable ? Sync() : Status{};
}

}  // namespace qcla::spool
