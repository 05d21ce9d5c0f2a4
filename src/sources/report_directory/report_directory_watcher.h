// Report directory watcher: forwards whole files that programs write into
// the configured report directories. Whenever a regular file directly in a
// watched directory is modified, its whole content (up to the record bound,
// cut on a character), trimmed, becomes one record under the directory's
// stream id.
//
// The watches live in the process's one inotify instance on the files loop
// (files/files_loop.h). The loop's callbacks only hand the modified path
// to the watcher's own thread, which looks the file up, reads it and queues
// the record: reading a large report or waiting for room in the queue never
// stalls the followed files. Notifications are handled one at a time in
// arrival order; a path already waiting is not added again, so the work
// that waits is bounded by the number of distinct files.
//
// A configured path that does not exist yet, or that holds wildcards, is
// looked for with files::Discovery: a directory that appears later is
// watched from then on (and the files already in it are read once), one
// that goes away is looked for again. After lost notifications (the
// kernel's queue overflowed) each directory is read again: files modified
// since its last whole read are forwarded.
//
// Thread-safety: monitorReportDirectories and Stop are called from one
// thread (the server's), never from the files loop; the rest runs on the
// files loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/outbound_queue.h"
#include "core/source.h"
#include "files/discovery_driver.h"
#include "files/files_loop.h"

namespace qcla::report_directory {

class ReportDirectoryWatcher final : public Source {
 public:
  ReportDirectoryWatcher(files::FilesLoop& loop, RecordSink& sink, RecordOrigin origin);
  ~ReportDirectoryWatcher() override;  // Stop
  ReportDirectoryWatcher(const ReportDirectoryWatcher&) = delete;
  ReportDirectoryWatcher& operator=(const ReportDirectoryWatcher&) = delete;

  // Starts on one configured entry: watches what its path names now
  // (a directory, or a regular file, in normalized form) and looks for what
  // it names later. REQUIRES: loop thread.
  void Monitor(const ReportDirectory& directory);

  // Ends the watches and the watcher's thread; a file being read is still
  // queued, notifications not yet handled are dropped.
  void Stop() override;
  void Heartbeats(std::vector<LoopHeartbeat>& out) const override;

  // The most directories one wildcard path watches at once.
  static constexpr size_t kMaxDirectoriesPerPattern = 1000;
  // How often paths not (or no longer) watched are looked for.
  static constexpr std::chrono::milliseconds kCheckPeriod{10000};

 private:
  struct Shared;
  struct Claims;
  // Announces and adds the watch on `path`; `appeared`: it was found after
  // the start. A path through a link that must not be followed is refused
  // with one ERROR instead.
  void Watch(const ReportDirectory& directory, const std::string& path, bool appeared);
  void Reread(const std::string& streamUuid, const std::string& path);
  // The watched path went away; `dropped`: the kernel removed the watch.
  void Unwatch(const std::string& streamUuid, const std::string& path, bool dropped);

  files::FilesLoop& loop_;
  std::shared_ptr<Shared> shared_;
  // Loop thread only.
  std::map<std::string, Claims> streams_;
  std::vector<std::shared_ptr<files::DiscoveryDriver>> drivers_;
};

// Starts watching every configured report directory, in list order: a
// missing path is reported at CRITICAL ("Report directory does not exist:
// PATH") and watched for; what a path names is announced at INFO
// ("Watching report directory: PATH", as configured for a plain path, the
// match for a wildcard path) and watched. A wildcard path matching nothing
// yet logs INFO "No report directory matches PATTERN yet". A watch that
// cannot be added (or no inotify instance at all) is reported at CRITICAL
// ("Unable to watch report directory: ...") and leaves the others
// unaffected. A path through a symbolic link that is not trusted
// (sys/trusted_links.h) is not watched: one ERROR names it and the reason.
// Returns null when nothing is configured.
std::unique_ptr<Source> monitorReportDirectories(const Config& config, RecordSink& sink,
                                                 files::FilesLoop& loop);

}  // namespace qcla::report_directory
