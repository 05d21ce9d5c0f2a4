#include "files/discovery.h"

#include <algorithm>

#include "logging/logger.h"

namespace qcla::files {

Discovery::Discovery(sys::FileSystem& fs, PathPattern pattern, Kind kind, size_t cap,
                     size_t maxDirectories)
    : fs_(fs),
      pattern_(std::move(pattern)),
      kind_(kind),
      cap_(std::max<size_t>(cap, 1)),
      maxDirs_(std::max<size_t>(maxDirectories, 1)) {}

bool Discovery::wanted(const sys::FileStatus& st) const {
  // A plain path is the owner's to judge (it reports what it cannot use);
  // a pattern only picks what can be used, so `*` over a directory that
  // also holds subdirectories or pipes is no error.
  if (!pattern_.HasWildcards()) return true;
  return kind_ == Kind::kFiles ? st.regular : st.directory;
}

Discovery::Scan Discovery::Rescan(Claims& claims) {
  Scan scan;
  std::erase_if(mine_, [&](const std::string& p) { return !claims.Taken(p); });
  const size_t n = pattern_.size();
  const bool plain = !pattern_.HasWildcards();

  std::set<std::string> refused;
  // The directories that hold the candidates, level by level.
  std::vector<std::string> dirs{pattern_.root()};
  size_t walked = 0;  // directories reached through a wildcard, every level
  for (size_t i = 0; i + 1 < n && !dirs.empty(); ++i) {
    std::vector<std::string> next;
    for (const std::string& d : dirs) {
      if (pattern_.Literal(i)) {
        std::string p = PathPattern::Join(d, pattern_.Name(i));
        auto st = fs_.Stat(p);
        if (st && st->directory && trusted(p, refused)) {
          next.push_back(std::move(p));
        } else {
          scan.watch.emplace(d, false);  // to see it appear
        }
        continue;
      }
      scan.watch.emplace(d, false);
      auto names = fs_.List(d);
      if (!names) continue;
      std::sort(names->begin(), names->end());
      for (const std::string& name : *names) {
        if (!pattern_.Matches(i, name)) continue;
        std::string p = PathPattern::Join(d, name);
        auto st = fs_.Stat(p);
        if (!st || !st->directory || !trusted(p, refused)) continue;
        if (walked >= maxDirs_) {
          scan.dirsCut = true;
          break;
        }
        ++walked;
        next.push_back(std::move(p));
      }
    }
    dirs = std::move(next);
  }
  refused_ = std::move(refused);

  std::map<std::string, sys::FileStatus> seen;
  size_t held = mine_.size();
  if (n == 0) dirs.clear();  // "/" or ".": nothing below the root to look for
  for (const std::string& d : dirs) {
    std::vector<std::string> names;
    if (pattern_.Literal(n - 1)) {
      names.push_back(pattern_.Name(n - 1));
    } else if (auto listed = fs_.List(d)) {
      for (std::string& name : *listed)
        if (pattern_.Matches(n - 1, name)) names.push_back(std::move(name));
      std::sort(names.begin(), names.end());
    }
    bool watchDir = !pattern_.Literal(n - 1);  // new names may match
    for (const std::string& name : names) {
      std::string p = plain ? Unescape(pattern_.text()) : PathPattern::Join(d, name);
      if (claims.Taken(p)) {
        ++scan.matched;
        if (auto k = known_.find(p); k != known_.end()) seen.insert(*k);
        continue;
      }
      // From here on the path is not taken: watched for unless found now.
      if (scan.capReached) {
        watchDir = true;
        continue;
      }
      auto st = fs_.Stat(p);
      if (!st || !wanted(*st)) {
        watchDir = true;
        continue;
      }
      ++scan.matched;
      auto k = known_.find(p);
      bool same = k != known_.end() && k->second.SameFile(*st);
      if (same || claims.Held(*st)) {
        if (!same) claims.HeldElsewhere(*st, p);
        seen.emplace(p, *st);
        watchDir = true;
        continue;
      }
      if (held >= cap_) {
        scan.capReached = true;  // not remembered: found once there is room
        watchDir = true;
        continue;
      }
      seen.emplace(p, *st);
      scan.found.push_back(p);
      mine_.insert(p);
      ++held;
    }
    if (watchDir) scan.watch.insert_or_assign(d, true);
  }
  known_ = std::move(seen);
  scan.idle = plain && scan.watch.empty();
  return scan;
}

bool Discovery::trusted(const std::string& dir, std::set<std::string>& refused) {
  // A plain path is the owner's to judge: its open checks every link on it.
  if (!pattern_.HasWildcards()) return true;
  Status s = fs_.CheckLink(dir);
  if (s.ok()) return true;
  if (!refused_.count(dir)) LOG_ERROR("{}", s.message());
  refused.insert(dir);
  return false;
}

void Discovery::Released(const std::string& path, const sys::FileStatus* last, bool triedNow,
                         bool gone) {
  mine_.erase(path);
  // Only what the path names now is remembered: a deleted file's inode
  // number may soon be given to a new file at the same path, which must
  // be found.
  auto st = fs_.Stat(path);
  if (st && !gone && (triedNow || (last && st->SameFile(*last)))) {
    known_.insert_or_assign(path, *st);
  } else {
    known_.erase(path);
  }
  if ((gone || !st) && last) {
    std::erase_if(known_, [&](const auto& k) { return k.second.SameFile(*last); });
  }
}

void Discovery::Forget(const std::string& path) {
  mine_.erase(path);
  known_.erase(path);
}

}  // namespace qcla::files
