#include "sys/trusted_links.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qcla::sys {

namespace {

// As the kernel: more links than this on one path is a loop (ELOOP).
constexpr int kMaxLinks = 40;

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view c = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!c.empty() && c != ".") out.emplace_back(c);
  }
  return out;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

int OpenAt(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct Walked {
  LinkCheck check;
  Fd fd;          // the opened file (when opening)
  int errnum = 0; // why it could not be opened, when not refused
};

// Walks `path` component by component. `openFlags` < 0 only checks;
// otherwise the last component is opened with them.
Walked Walk(const std::string& path, int openFlags) {
  Walked w;
  const bool opening = openFlags >= 0;
  std::deque<std::string> todo;
  for (std::string& c : Components(path)) todo.push_back(std::move(c));
  const bool absolute = !path.empty() && path[0] == '/';
  Fd dir(OpenAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY));
  // The directory reached so far, as text for the messages.
  std::string where = absolute ? "/" : "";
  int links = 0;
  auto stop = [&](int errnum) {
    w.errnum = errnum;
    return std::move(w);
  };
  if (!dir) return stop(errno);
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    const std::string here = Join(where, name);
    if (last && opening) {
      // The common case, one call: not a link. A link fails with ELOOP
      // and is looked at below, unless the caller refuses every link.
      Fd fd(OpenAt(dir.get(), name.c_str(), openFlags | O_NOFOLLOW));
      if (fd) {
        w.fd = std::move(fd);
        return w;
      }
      if (errno != ELOOP || (openFlags & O_NOFOLLOW)) return stop(errno);
    }
    struct stat link{};
    if (::fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return stop(errno);
    if (!S_ISLNK(link.st_mode)) {
      // Swapped from a link to something else since the open: try again.
      if (last && opening) return stop(ELOOP);
      if (last) return w;
      Fd next(OpenAt(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
      if (!next) return stop(errno);
      dir = std::move(next);
      where = here;
      continue;
    }
    if (++links > kMaxLinks) return stop(ELOOP);
    struct stat target{};
    if (::fstatat(dir.get(), name.c_str(), &target, 0) != 0) return stop(errno);
    if (link.st_uid != 0 && link.st_uid != target.st_uid) {
      w.check.refused = Error::Msg(fmt::format(
          "{}{}: the symbolic link {} belongs to uid {}, not to root or to the owner of its "
          "target (uid {}): not followed",
          opening ? "open " : "", path, here, link.st_uid, target.st_uid));
      return w;
    }
    if (last) w.check.lastIsLink = true;
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(dir.get(), name.c_str(), buf, sizeof buf);
    if (n < 0) return stop(errno);
    if (static_cast<size_t>(n) >= sizeof buf) return stop(ENAMETOOLONG);
    std::string_view text(buf, static_cast<size_t>(n));
    std::vector<std::string> more = Components(text);
    todo.insert(todo.begin(), more.begin(), more.end());
    if (!text.empty() && text[0] == '/') {
      Fd root(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
      if (!root) return stop(errno);
      dir = std::move(root);
      where.assign(1, '/');  // not = "/": g++ 12 -O2 warns falsely (-Wrestrict)
    }
  }
  // The path names the directory reached ("/", ".", or a link to one).
  if (opening) {
    Fd fd(OpenAt(dir.get(), ".", openFlags));
    if (!fd) return stop(errno);
    w.fd = std::move(fd);
  }
  return w;
}

}  // namespace

LinkCheck CheckLinks(const std::string& path) { return Walk(path, -1).check; }

Result<Fd> OpenTrusted(const std::string& path, int flags) {
  Walked w = Walk(path, flags);
  if (!w.check.refused.ok()) return Fail(std::move(w.check.refused));
  if (!w.fd) return Fail(Error::FromErrno("open", path, w.errnum));
  return std::move(w.fd);
}

}  // namespace qcla::sys
