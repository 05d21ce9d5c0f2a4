#include "files/discovery_driver.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include "core/check.h"
#include "sys/trusted_links.h"

#include "logging/logger.h"

namespace qcla::files {

namespace {

// A new entry appears (created, or renamed into the directory), or the
// watched directory itself goes away: either changes what the path names.
constexpr uint32_t kDirectoryMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DiscoveryDriver::DiscoveryDriver(FilesLoop& loop, Discovery discovery,
                                 Discovery::Claims& claims, std::chrono::milliseconds period,
                                 Found found, CapReached capReached)
    : loop_(loop),
      discovery_(std::move(discovery)),
      claims_(claims),
      period_(period),
      found_(std::move(found)),
      capReached_(std::move(capReached)),
      timer_(loop.context()) {}

DiscoveryDriver::~DiscoveryDriver() = default;

Discovery::Scan DiscoveryDriver::Start() {
  QCLA_DCHECK(loop_.InLoopContext());
  Discovery::Scan scan = discovery_.Rescan(claims_);
  if (ApplyWatches(scan.watch)) Rescan();
  if (!scan.idle) ArmTimer();
  if (scan.capReached && capReached_) capReached_();
  capReachedBefore_ = scan.capReached;
  NoteDirsCut(scan);
  if (!scan.found.empty()) found_(scan.found, true);
  return scan;
}

void DiscoveryDriver::Rescan() {
  if (rescanPosted_ || stopped_) return;
  rescanPosted_ = true;
  // Posted: every event of one inotify read is taken first, and they all
  // make one rescan.
  loop_.Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->rescanPosted_ = false;
      self->RescanNow(false);
    }
  });
}

void DiscoveryDriver::Released(const std::string& path, const sys::FileStatus* last,
                               bool triedNow, bool gone) {
  discovery_.Released(path, last, triedNow, gone);
  Rescan();
}

void DiscoveryDriver::Forget(const std::string& path) {
  discovery_.Forget(path);
  if (!stopped_) ArmTimer();
}

void DiscoveryDriver::Stop() {
  stopped_ = true;
  ApplyWatches({});
  timer_.cancel();
  timerArmed_ = false;
}

void DiscoveryDriver::RescanNow(bool atStart) {
  if (stopped_) return;
  Discovery::Scan scan = discovery_.Rescan(claims_);
  if (ApplyWatches(scan.watch)) Rescan();
  if (scan.idle) {
    timer_.cancel();
    timerArmed_ = false;
  } else {
    ArmTimer();
  }
  if (scan.capReached && !capReachedBefore_ && capReached_) capReached_();
  capReachedBefore_ = scan.capReached;
  NoteDirsCut(scan);
  if (!scan.found.empty()) found_(scan.found, atStart);
}

void DiscoveryDriver::NoteDirsCut(const Discovery::Scan& scan) {
  if (scan.dirsCut && !dirsCutBefore_) {
    LOG_WARNING("{} reaches more than {} directories: only the first {} are looked in",
                discovery_.pattern().text(), discovery_.maxDirectories(),
                discovery_.maxDirectories());
  }
  dirsCutBefore_ = scan.dirsCut;
}

bool DiscoveryDriver::ApplyWatches(const std::map<std::string, bool>& want) {
  Inotify* in = loop_.inotifyOrNull();
  bool added = false;
  for (auto it = watches_.begin(); it != watches_.end();) {
    auto w = want.find(it->first);
    if (w != want.end() && w->second == it->second.final) {
      ++it;
      continue;
    }
    if (in) in->RemoveWatch(it->second.handle);
    it = watches_.erase(it);
  }
  if (!in) return false;  // found by the periodic check alone
  for (const auto& [dir, final] : want) {
    if (watches_.count(dir)) continue;
    // The watch follows a trusted link only; through any other it would
    // report the names in a directory the agent must not look into, so the
    // link itself is watched (its removal or replacement). A directory that
    // is no link is watched without following one swapped in meanwhile.
    struct stat st{};
    const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    uint32_t mask = kDirectoryMask | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (link)
      mask = kDirectoryMask | (!sys::CheckLinks(dir).refused.ok() ? IN_DONT_FOLLOW : IN_ONLYDIR);
    auto h = in->AddWatch(dir, mask,
                          [weak = weak_from_this(), dir, final](const Inotify::Event& ev) {
                            if (auto self = weak.lock()) self->OnEvent(dir, final, ev);
                          });
    // A directory that cannot be watched (gone meanwhile, no permission,
    // the watch limit) is still looked at by the periodic check.
    if (h) {
      watches_.emplace(dir, Watch{*h, final});
      added = true;
    }
  }
  return added;
}

void DiscoveryDriver::OnEvent(const std::string& dir, bool final, const Inotify::Event& ev) {
  if (stopped_) return;
  if (ev.mask & IN_IGNORED) {
    // The kernel dropped the watch (the directory went): forget it, so
    // that the rescan may add it again.
    auto it = watches_.find(dir);
    if (it != watches_.end()) watches_.erase(it);
    Rescan();
    return;
  }
  // An entry that cannot be a candidate changes nothing: in a directory of
  // candidates, only a name that matches the last segment counts.
  if (final && ev.error.ok() && !(ev.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF))) {
    const PathPattern& p = discovery_.pattern();
    if (p.size() > 0 && ev.path.size() > dir.size() && !p.Matches(p.size() - 1, BaseName(ev.path)))
      return;
  }
  Rescan();
}

void DiscoveryDriver::ArmTimer() {
  if (timerArmed_) return;
  timerArmed_ = true;
  timer_.expires_after(period_);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timerArmed_ = false;
      self->RescanNow(false);
    }
  });
}

}  // namespace qcla::files
