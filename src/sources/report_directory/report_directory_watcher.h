// Report directory watcher: forwards whole files that programs write into
// the configured report directories. Whenever a regular file directly in a
// watched directory is modified, its whole content (up to the record bound,
// cut on a character), trimmed, becomes one record under the directory's
// stream id.
//
// The watches live in the process's one inotify instance on the files loop
// (follower/files_loop.h). The loop's callbacks only hand the modified path
// to the watcher's own thread, which looks the file up, reads it and queues
// the record: reading a large report or waiting for room in the queue never
// stalls the followed files. Notifications are handled one at a time in
// arrival order; a modification of the path that is already the last one
// waiting is merged with it, as the kernel merges unread identical events.
//
// Thread-safety: watchReportDirectory and Stop are called from one thread
// (the server's), never from the files loop.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/outbound_queue.h"
#include "core/source.h"
#include "files/files_loop.h"

namespace qcla::report {

// Who the queued records say they come from.
struct ReportOrigin {
  std::string instanceId;
  std::string hostname;
};

class ReportDirectoryWatcher final : public Source {
 public:
  ReportDirectoryWatcher(files::FilesLoop& loop, RecordSink& sink, ReportOrigin origin);
  ~ReportDirectoryWatcher() override;  // Stop
  ReportDirectoryWatcher(const ReportDirectoryWatcher&) = delete;
  ReportDirectoryWatcher& operator=(const ReportDirectoryWatcher&) = delete;

  // Watches `directory.Path` (a directory, or a regular file, in its
  // normalized form) for modified files. Fails with the inotify error when
  // the watch cannot be added. REQUIRES: the files loop is running.
  Status watchReportDirectory(const ReportDirectory& directory);

  // Ends the watches and the watcher's thread; a file being read is still
  // queued, notifications not yet handled are dropped.
  void Stop() override;

 private:
  struct Shared;
  files::FilesLoop& loop_;
  std::shared_ptr<Shared> shared_;
};

// Starts watching every configured report directory, in list order: a
// missing path is reported at CRITICAL ("Report directory does not exist:
// PATH") and skipped; any other path is announced at INFO ("Watching report
// directory: PATH") and watched. A watch that cannot be added is reported
// at CRITICAL and leaves the others unaffected. Returns null when nothing
// is configured. REQUIRES: the files loop is running.
std::unique_ptr<Source> monitorReportDirectories(const Config& config, files::FilesLoop& loop,
                                                 RecordSink& sink);

}  // namespace qcla::report
