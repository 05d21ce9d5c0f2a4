// Discovery: finds the files (or directories) that one configured path
// names, now and later. It is passive: its driver (discovery_driver.h) calls
// Rescan when a watched directory changed or the periodic check is due, and
// applies what Rescan answers: the new entries to start on, and the
// directories to watch.
//
// What it looks for:
//  - A plain path: the one entry; while it is missing, the nearest existing
//    parent directory is watched, so that its creation is seen.
//  - A pattern: every entry whose path matches, segment by segment; the
//    directories of the fixed prefix (or its nearest existing parent) and
//    every directory that a wildcard segment reaches are watched.
//
// Each entry found is answered once: a path is found again only when it
// names another file (device and inode) than when it was last found or let
// go. A directory that a wildcard walks is not entered through a symbolic
// link that is not trusted (sys/trusted_links.h): one ERROR names it, until
// it changes. Entries the owner already has (Claims) are not answered. At most
// `cap` entries of one pattern are held at once; the rest wait for room.
// The cap counts entries, not the directories walked to reach them: those
// are bounded by `maxDirectories` per rescan (far above any cap), which
// only a runaway pattern reaches.
//
// Thread-safety: none; one driver thread.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "files/path_pattern.h"
#include "sys/file_system.h"

namespace qcla::files {

class Discovery {
 public:
  enum class Kind { kFiles, kDirectories };

  // What the owner already has, across every configured path that shares
  // the same destination (stream).
  class Claims {
   public:
    virtual ~Claims() = default;
    // The owner has something running on `path`.
    virtual bool Taken(const std::string& path) const = 0;
    // The owner holds this very file (under any name).
    virtual bool Held(const sys::FileStatus& file) const = 0;
    // A file the owner holds was found at `path`, a name it did not have
    // at the last rescan (a directory on its way was renamed, say). The
    // owner may look whether its own path still names it.
    virtual void HeldElsewhere(const sys::FileStatus&, const std::string& /*path*/) {}
  };

  struct Scan {
    std::vector<std::string> found;  // new entries, in name order
    // Directories to watch; `final` is true for a directory whose entries
    // are the candidates themselves (a change there concerns one name).
    std::map<std::string, bool> watch;
    size_t matched = 0;       // entries that match now, already held or not
    bool capReached = false;  // an entry waits because `cap` are held
    bool dirsCut = false;     // maxDirectories reached: some were not walked
    bool idle = false;        // a plain path that is taken: nothing to look for
  };

  static constexpr size_t kMaxDirectories = 100000;

  Discovery(sys::FileSystem& fs, PathPattern pattern, Kind kind, size_t cap,
            size_t maxDirectories = kMaxDirectories);

  size_t maxDirectories() const { return maxDirs_; }

  const PathPattern& pattern() const { return pattern_; }

  // Looks at the file system now. Every path in `found` counts as held by
  // this discovery until Released.
  Scan Rescan(Claims& claims);

  // The owner stopped following `path`, whose file was `last` when it let
  // go: if the path still names that file, it is not found again there.
  // If the path names nothing any more, `last` moved: any other matching
  // path where it was seen is found again at the next Rescan (a rotated
  // copy stays held back, as the path then names its successor).
  // `triedNow`: the owner failed on what the path names now (not a regular
  // file, no permission); that is not found again either, only something
  // new at the path.
  // `gone`: the follower saw the path name no file (deleted or moved away),
  // so whatever the path names now is a new file, even one that was given
  // the freed inode number.
  void Released(const std::string& path, const sys::FileStatus* last, bool triedNow,
                bool gone = false);
  // Starting on `path` failed for a passing reason (no descriptor left):
  // find it again at the next Rescan.
  void Forget(const std::string& path);

 private:
  struct Walk;  // the walk down to the candidates' directories
  struct Pass;  // what one Rescan gathers from those directories

  // Rescan's steps.
  // The directories that hold the candidates: the pattern's directory
  // segments followed from its root, level by level.
  std::vector<std::string> WalkDirectories(Scan& scan);
  // One level down from `dir` through segment `i`: its one name, or every
  // name that matches; `next` gets the directories entered.
  void EnterNamed(Walk& walk, const std::string& dir, size_t i, std::vector<std::string>& next);
  void EnterMatching(Walk& walk, const std::string& dir, size_t i,
                     std::vector<std::string>& next);
  // Looks at the candidates in `dir` and whether to watch it.
  void LookIn(const std::string& dir, Pass& pass);
  // The names in `dir` that the last segment takes, in name order.
  std::vector<std::string> CandidateNames(const std::string& dir);
  // Takes the candidate `path`: taken already, held, waiting for room, or
  // found now. True when its directory is to be watched for it.
  bool Consider(const std::string& path, Pass& pass);
  // Whether a matching entry of this status is one to start on.
  bool Wanted(const sys::FileStatus& st) const;
  // Whether directory `dir` of a pattern may be entered; a refusal is
  // logged when it is new and noted in `refused`.
  bool Trusted(const std::string& dir, std::set<std::string>& refused);

  sys::FileSystem& fs_;
  const PathPattern pattern_;
  const Kind kind_;
  const size_t cap_;
  const size_t maxDirs_;
  // The file each path named when it was last found or let go.
  std::map<std::string, sys::FileStatus> known_;
  std::set<std::string> mine_;  // found and not yet released
  std::set<std::string> refused_;  // directories refused at the last Rescan
};

}  // namespace qcla::files
