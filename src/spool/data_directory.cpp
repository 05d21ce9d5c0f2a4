#include "spool/data_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <tuple>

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

Error Untrusted(std::string message) { return Error(ErrorCode::kUntrusted, std::move(message)); }

// Another user who owns the directory, may write to it, or planted the
// link it is reached through could replace the spool's files: the agent
// would then deliver their records as its own, or lose its own.
Status CheckOwner(const std::string& path, const struct stat& link, const struct stat& dir) {
  const uid_t me = ::geteuid();
  if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0) {
    return Untrusted(fmt::format("{}: a symbolic link owned by another user (uid {})", path,
                                 link.st_uid));
  }
  if (dir.st_uid != me) {
    return Untrusted(fmt::format("{}: owned by uid {}, not by the agent's user (uid {})", path,
                                 dir.st_uid, me));
  }
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Untrusted(fmt::format("{}: writable by group or others (mode {:04o})", path,
                                 dir.st_mode & 07777));
  }
  return {};
}

// The process holding the flock on the directory `st`, as the kernel lists
// it; 0 when it cannot be told (another pid namespace).
pid_t LockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string want = fmt::format(":{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters have "->".
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, where;
    in >> id >> kind;
    if (kind != "FLOCK") continue;
    in >> mode >> access >> pid >> where;
    if (!(":" + where).ends_with(want) || (":" + where).size() != want.size()) continue;
    return static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
  }
  return 0;
}

std::string HeldBy(const std::string& path, const struct stat& st) {
  pid_t pid = LockHolder(st);
  if (pid == 0) {
    // The pid the holder wrote for people to read.
    std::ifstream lock(path + "/" + DataDirectory::kLockName);
    long written = 0;
    if (lock >> written) pid = static_cast<pid_t>(written);
  }
  if (pid > 0) {
    return fmt::format("{}: the data directory is in use by the agent with process id {}", path,
                       pid);
  }
  return fmt::format("{}: the data directory is in use by another agent process", path);
}

}  // namespace

Result<DataDirectory> DataDirectory::Open(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return Fail("the data directory is empty");
  struct stat link;
  bool existed = ::lstat(path.c_str(), &link) == 0;
  if (!existed) {
    if (Status s = MakeDirectories(path); !s.ok()) return Fail(s);
  }
  sys::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(Error::FromErrno("open", path));
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return Fail(Error::FromErrno("stat", path));
  if (!existed) link = st;
  if (Status s = CheckOwner(path, link, st); !s.ok()) return Fail(s);
  // The lock is the directory's own: removing the file below lets no
  // second agent in.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(HeldBy(path, st));
    return Fail(Error::FromErrno("lock", path));
  }
  // The file tells people which process holds the directory; on a full
  // disk it stays empty, which costs nothing but that hint.
  std::string lockPath = path + "/" + kLockName;
  sys::Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!lock) return Fail(Error::FromErrno("open", lockPath));
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(lock.get(), 0) == 0) {
    std::ignore = ::pwrite(lock.get(), pid.data(), pid.size(), 0);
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
