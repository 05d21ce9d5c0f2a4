// The tail workers: one TailWorker per configured log file, all on the
// files loop, forwarding every line (or multi-line record) appended to the
// file to the outbound queue.
//
// Thread-safety: tailFiles and the returned Source's Stop run on the main
// thread; workers live on the files loop (see tail_worker.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/outbound_queue.h"
#include "core/source.h"
#include "files/files_loop.h"
#include "sources/tail/tail_worker.h"
#include "sources/tail/worker_registry.h"

namespace qcla::tail {

// One file a running worker follows, and how far behind it is.
struct FollowedFile {
  std::string stream;
  std::string path;
  uint64_t lagBytes = 0;
  bool polled = false;  // no change watch: found changed by the periodic check only
};

// The Source tailFiles returns: it also tells which files its workers
// follow, for the metrics.
class FileTail : public Source {
 public:
  // The files the workers follow now, in start order. REQUIRES: the files
  // loop thread.
  virtual std::vector<FollowedFile> Followed() = 0;
};

// For each entry of config.Files in order. A plain path that does not
// exist is logged at CRITICAL "File does not exist: PATH" and watched for
// (inotify on its nearest existing parent directory, and the periodic
// check). A path with wildcards (`*`, `?`, `[...]` per segment, `\`
// escapes) follows every regular file that matches, up to
// options.maxFilesPerPattern at once (WARNING when reached); matching
// nothing yet logs INFO "No file matches PATTERN yet".
//
// Each file is logged at INFO "Forwarding log file: PATH" once its worker
// stands where it starts (so every line appended after that log line is
// read): files that exist now are followed from their end, files found
// later from their first byte. A file that exists now (named or
// matched) and has a position in options.resume (by stream id and path)
// resumes there instead, as PlanResume decides (resume.h): at the saved
// offset when the path still names the saved file (at its end, with a
// WARNING, when it is shorter than that now); when the file was renamed
// within its directory, that file from the saved offset to its end first,
// then the generations rotated after it from byte 0, oldest first, then the
// path's new file from byte 0; from byte 0 when the saved file is gone. A
// file without a saved position that was written since options.earlierRun
// is read from byte 0. Saved positions that no entry follows and whose file
// exists nowhere any more are handed to options.forget. A file is followed
// at most once per stream id; a file that another file's resume reads is
// not followed on its own. A worker that ends (its file gone, or an error
// logged at ERROR) lets its path be looked for again: a new file there is
// found and read from its first byte; a file matched by a pattern that was
// renamed away is let go without an ERROR line, and followed on from where
// reading stood when it shows up under another name the pattern matches
// (its directory renamed). A path without wildcards is used with its
// escapes removed. Returns once every entry has been looked at.
//
// Stop queues what every worker has already read and ends every worker;
// the files loop keeps running (its owner stops it afterwards).
// REQUIRES: `loop` is running; every reference outlives the Source.
std::unique_ptr<FileTail> tailFiles(const qcla::Config& config, RecordSink& sink,
                                    WorkerRegistry& registry, files::FilesLoop& loop,
                                    TailOptions options = {});

}  // namespace qcla::tail
