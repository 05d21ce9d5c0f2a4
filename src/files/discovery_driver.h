// DiscoveryDriver: runs one Discovery (discovery.h) on the files loop. It
// keeps the discovery's directory watches in the shared Inotify, rescans
// when one of them reports a new entry (or the directory itself goes) and
// once more after it began to watch a directory (an entry made between the
// look and the watch has no event), and
// every `period` while there is something to look for (the fallback for
// changes that inotify does not report, or when no inotify exists). What a
// rescan finds goes to the owner's callback.
//
// Thread-safety: everything runs on the files loop thread. Create it with
// std::make_shared: callbacks hold weak references.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "files/discovery.h"
#include "files/files_loop.h"

namespace qcla::files {

class DiscoveryDriver : public std::enable_shared_from_this<DiscoveryDriver> {
 public:
  // `found` gets the new entries of one rescan; `atStart` is true for the
  // first one (entries that existed when the agent started).
  using Found = std::function<void(const std::vector<std::string>& paths, bool atStart)>;
  // Called once each time the cap is reached (again).
  using CapReached = std::function<void()>;

  DiscoveryDriver(FilesLoop& loop, Discovery discovery, Discovery::Claims& claims,
                  std::chrono::milliseconds period, Found found, CapReached capReached);
  ~DiscoveryDriver();

  // The first rescan. REQUIRES: loop thread, once.
  Discovery::Scan Start();
  // A rescan soon (coalesced: many requests in one turn make one rescan).
  void Rescan();
  // See Discovery::Released; a rescan follows.
  void Released(const std::string& path, const sys::FileStatus* last, bool triedNow,
                bool gone = false);
  // See Discovery::Forget; the next periodic check looks again (not at
  // once: what failed for lack of descriptors fails again right away).
  void Forget(const std::string& path);
  // Removes every watch and the timer; nothing is found afterwards.
  void Stop();

  const PathPattern& pattern() const { return discovery_.pattern(); }

 private:
  void RescanNow(bool atStart);
  // Logs once each time the directory bound is reached (again).
  void NoteDirsCut(const Discovery::Scan& scan);
  // Returns whether a directory is watched that was not before: what
  // appeared in it between the look and the watch has no event, so the
  // caller looks again.
  bool ApplyWatches(const std::map<std::string, bool>& want);
  void OnEvent(const std::string& dir, bool final, const Inotify::Event& ev);
  void ArmTimer();

  FilesLoop& loop_;
  Discovery discovery_;
  Discovery::Claims& claims_;
  const std::chrono::milliseconds period_;
  Found found_;
  CapReached capReached_;
  struct Watch {
    Inotify::Handle handle;
    bool final;
  };
  std::map<std::string, Watch> watches_;
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;
  bool rescanPosted_ = false;
  bool capReachedBefore_ = false;
  bool dirsCutBefore_ = false;
  bool stopped_ = false;
};

}  // namespace qcla::files
