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

bool Discovery::Wanted(const sys::FileStatus& st) const {
  // A plain path is the owner's to judge (it reports what it cannot use);
  // a pattern only picks what can be used, so `*` over a directory that
  // also holds subdirectories or pipes is no error.
  if (!pattern_.HasWildcards()) return true;
  return kind_ == Kind::kFiles ? st.regular : st.directory;
}

struct Discovery::Walk {
  Scan& scan;
  std::set<std::string> refused;  // directories not entered this time
  size_t walked = 0;  // directories reached through a wildcard, every level
};

struct Discovery::Pass {
  Claims& claims;
  Scan scan;
  std::map<std::string, sys::FileStatus> seen;  // known_ after this Rescan
  size_t held = 0;  // entries this discovery holds, with those found now
};

Discovery::Scan Discovery::Rescan(Claims& claims) {
  std::erase_if(mine_, [&](const std::string& p) { return !claims.Taken(p); });
  Pass pass{claims, {}, {}, 0};
  std::vector<std::string> dirs = WalkDirectories(pass.scan);
  pass.held = mine_.size();
  // "/" or ".": nothing below the root to look for.
  if (pattern_.size() > 0) {
    for (const std::string& d : dirs) LookIn(d, pass);
  }
  known_ = std::move(pass.seen);
  pass.scan.idle = !pattern_.HasWildcards() && pass.scan.watch.empty();
  return std::move(pass.scan);
}

std::vector<std::string> Discovery::WalkDirectories(Scan& scan) {
  Walk walk{scan, {}, 0};
  std::vector<std::string> dirs{pattern_.root()};
  for (size_t i = 0; i + 1 < pattern_.size() && !dirs.empty(); ++i) {
    std::vector<std::string> next;
    for (const std::string& d : dirs) {
      if (pattern_.Literal(i)) {
        EnterNamed(walk, d, i, next);
      } else {
        EnterMatching(walk, d, i, next);
      }
    }
    dirs = std::move(next);
  }
  refused_ = std::move(walk.refused);
  return dirs;
}

void Discovery::EnterNamed(Walk& walk, const std::string& dir, size_t i,
                           std::vector<std::string>& next) {
  std::string p = PathPattern::Join(dir, pattern_.Name(i));
  auto st = fs_.Stat(p);
  if (st && st->directory && Trusted(p, walk.refused)) {
    next.push_back(std::move(p));
  } else {
    walk.scan.watch.emplace(dir, false);  // to see it appear
  }
}

void Discovery::EnterMatching(Walk& walk, const std::string& dir, size_t i,
                              std::vector<std::string>& next) {
  walk.scan.watch.emplace(dir, false);
  auto names = fs_.List(dir);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!pattern_.Matches(i, name)) continue;
    std::string p = PathPattern::Join(dir, name);
    auto st = fs_.Stat(p);
    if (!st || !st->directory || !Trusted(p, walk.refused)) continue;
    if (walk.walked >= maxDirs_) {
      walk.scan.dirsCut = true;
      return;
    }
    ++walk.walked;
    next.push_back(std::move(p));
  }
}

void Discovery::LookIn(const std::string& dir, Pass& pass) {
  const bool plain = !pattern_.HasWildcards();
  bool watchDir = !pattern_.Literal(pattern_.size() - 1);  // new names may match
  for (const std::string& name : CandidateNames(dir)) {
    std::string p = plain ? Unescape(pattern_.text()) : PathPattern::Join(dir, name);
    if (Consider(p, pass)) watchDir = true;
  }
  if (watchDir) pass.scan.watch.insert_or_assign(dir, true);
}

std::vector<std::string> Discovery::CandidateNames(const std::string& dir) {
  const size_t last = pattern_.size() - 1;
  std::vector<std::string> names;
  if (pattern_.Literal(last)) {
    names.push_back(pattern_.Name(last));
  } else if (auto listed = fs_.List(dir)) {
    for (std::string& name : *listed)
      if (pattern_.Matches(last, name)) names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
  }
  return names;
}

bool Discovery::Consider(const std::string& path, Pass& pass) {
  Scan& scan = pass.scan;
  if (pass.claims.Taken(path)) {
    ++scan.matched;
    if (auto k = known_.find(path); k != known_.end()) pass.seen.insert(*k);
    return false;
  }
  // From here on the path is not taken: watched for unless found now.
  if (scan.capReached) return true;
  auto st = fs_.Stat(path);
  if (!st || !Wanted(*st)) return true;
  ++scan.matched;
  auto k = known_.find(path);
  bool same = k != known_.end() && k->second.SameFile(*st);
  if (same || pass.claims.Held(*st)) {
    if (!same) pass.claims.HeldElsewhere(*st, path);
    pass.seen.emplace(path, *st);
    return true;
  }
  if (pass.held >= cap_) {
    scan.capReached = true;  // not remembered: found once there is room
    return true;
  }
  pass.seen.emplace(path, *st);
  scan.found.push_back(path);
  mine_.insert(path);
  ++pass.held;
  return false;
}

bool Discovery::Trusted(const std::string& dir, std::set<std::string>& refused) {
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
