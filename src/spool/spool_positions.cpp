// The sources' saved positions in the Spool: read, forgotten on request,
// and dropped once their file is gone for good.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "spool/spool.h"

namespace qcla::spool {

namespace {

using Inode = std::pair<uint64_t, uint64_t>;  // device, inode

// The files of directory `dir`, listed once per pass; none when it cannot
// be listed because it is gone, and nullopt when it cannot be told.
const std::optional<std::set<Inode>>& FilesIn(
    const std::string& dir, std::map<std::string, std::optional<std::set<Inode>>>& listed) {
  auto [it, added] = listed.try_emplace(dir);
  if (!added) return it->second;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) it->second.emplace();
    return it->second;
  }
  std::set<Inode> inodes;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      inodes.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    }
  }
  ::closedir(d);
  it->second = std::move(inodes);
  return it->second;
}

// Whether the file `p` names is gone: nothing at its path, and no file of
// its directory is it under another name (a rotation renames it there).
bool Gone(const FilePosition& p, std::map<std::string, std::optional<std::set<Inode>>>& listed) {
  struct stat st;
  if (::lstat(p.path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  size_t slash = p.path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.path.substr(0, slash);
  const auto& files = FilesIn(dir, listed);
  return files && !files->contains({p.identity.device, p.identity.inode});
}

}  // namespace

void Spool::ForgetGone(Clock::time_point now) {
  if (now < nextForget_) return;
  // A few checks per grace period, and one when the first grace ends: a
  // file is dropped at the first Sync a grace after it was found gone,
  // which is at most a fifth of a grace after it went.
  nextForget_ = now + forgetAfter_ / 5;
  std::vector<FilePosition> files;
  {
    std::lock_guard lock(mu_);
    files.reserve(positions_.files.size());
    for (const auto& [key, p] : positions_.files) files.push_back(p);
  }
  // The file system is asked without the lock: appends go on meanwhile.
  std::map<std::string, std::optional<std::set<Inode>>> listed;
  std::map<std::pair<std::string, std::string>, Clock::time_point> missing;
  std::vector<FilePosition> drop;
  for (FilePosition& p : files) {
    if (!Gone(p, listed)) continue;
    std::pair<std::string, std::string> key{p.stream, p.path};
    auto was = missingSince_.find(key);
    Clock::time_point since = was == missingSince_.end() ? now : was->second;
    if (now - since >= forgetAfter_) {
      drop.push_back(std::move(p));
    } else {
      nextForget_ = std::min(nextForget_, since + forgetAfter_);
      missing.emplace(std::move(key), since);
    }
  }
  missingSince_ = std::move(missing);
  if (drop.empty()) return;
  std::lock_guard lock(mu_);
  for (const FilePosition& p : drop) {
    // Unless a source saved a new position for the path meanwhile.
    auto it = positions_.files.find({p.stream, p.path});
    if (it != positions_.files.end() && it->second == p) {
      positions_.files.erase(it);
      changed_ = true;
    }
  }
}

PositionTable Spool::Positions() const {
  std::lock_guard lock(mu_);
  return positions_;
}

void Spool::ForgetFilePosition(const std::string& stream, const std::string& path) {
  std::lock_guard lock(mu_);
  if (positions_.files.erase({stream, path}) > 0) changed_ = true;
}

void Spool::ForgetSlowQueryBound(const std::string& host) {
  std::lock_guard lock(mu_);
  if (positions_.slowQuery.erase(host) > 0) changed_ = true;
}

}  // namespace qcla::spool
