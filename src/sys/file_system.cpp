/*
 * Implements FileSystem and File over POSIX calls. RealFileSystem hands out one process-wide
 * PosixFileSystem. Its Open goes through OpenTrusted, rejects anything but a regular file after an
 * fstat on the opened descriptor, and wraps the descriptor in a PosixFile. The PosixFile owns the
 * descriptor through Fd and closes it on destruction. Errors name the operation and path through
 * Error::FromErrno.
 */
#include "sys/file_system.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/fd.h"
#include "sys/trusted_links.h"

namespace qcla::sys {

namespace {

FileStatus FromStat(const struct stat& st) {
  return FileStatus{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

class PosixFile final : public File {
 public:
  PosixFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      // Retries only an interrupted read; a short count, or 0 at the end of the file, is returned
      // as is.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(Error::FromErrno("read", path_));
    }
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_.get(), offset, whence);
    if (pos < 0) return Fail(Error::FromErrno("seek", path_));
    return static_cast<int64_t>(pos);
  }

  Result<FileStatus> Stat() override {
    struct stat st;
    // fstat of the descriptor describes the file that was opened, even if the path now names
    // another.
    if (::fstat(fd_.get(), &st) != 0) return Fail(Error::FromErrno("stat", path_));
    return FromStat(st);
  }

  int descriptor() const override { return fd_.get(); }

 private:
  Fd fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for
    // a writer, and the caller is the loop that serves every file. On a
    // regular file the flag changes nothing. Only trusted links are
    // followed (trusted_links.h).
    auto opened = OpenTrusted(path, O_RDONLY | O_NONBLOCK);
    if (!opened) return Fail(std::move(opened.error()));
    Fd fd = std::move(*opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path));
    // The type is checked on the opened descriptor rather than the path, so the file actually
    // opened is the one that must be regular.
    if (!S_ISREG(st.st_mode)) return Fail(NotRegularFile(path));
    return std::make_unique<PosixFile>(std::move(fd), path);
  }

  Result<FileStatus> Stat(const std::string& path) override {
    struct stat st;
    // Follows links, unlike Exists, which uses lstat and so counts a dangling link as existing.
    if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", path));
    return FromStat(st);
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    // Only "nothing is there" counts; a path we may not look at still exists.
    return errno != ENOENT && errno != ENOTDIR;
  }

  Status CheckLink(const std::string& path) override {
    struct stat st;
    // A path that is not a link, or that lstat cannot read, yields an OK status; otherwise the
    // result is whatever refusal CheckLinks reports.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    return CheckLinks(path).refused;
  }

  Result<std::vector<std::string>> List(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return Fail(Error::FromErrno("open", path));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared here, tells the two
    // apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Error::FromErrno("read", path, err));
    return names;
  }
};

}  // namespace

Error NotRegularFile(const std::string& path) {
  return Error::Msg("open " + path + ": not a regular file");
}

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace qcla::sys
