// Where a followed file resumes after a restart, decided from the position
// the last run saved for its path (its file's identity and the offset
// after its last accepted record).
//
// The decision looks at the real files (it opens them to compare their
// identity), once per path when following starts.
//
// Thread-safety: free functions; safe from any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/source_position.h"

namespace qcla::tail {

struct ResumePlan {
  enum class From {
    kEnd,      // no saved position: from the end, as a file never followed
    kOffset,   // the path names the saved file: at the saved offset
    kStart,    // the path names a newer file (the saved one is gone, or its
               // head was rewritten): from byte 0
    kRotated,  // the saved file lives on under `rotated` in the same
               // directory: from the saved offset to its end, then each of
               // `generations` whole, then the path's file from byte 0
  };
  From from = From::kEnd;
  int64_t offset = 0;   // kOffset: in the path's file; kRotated: in `rotated`
  std::string rotated;  // kRotated: the saved file's name now (full path)
  // kRotated: the path's later files that were rotated too since the saved
  // position was taken (full paths, oldest first).
  std::vector<std::string> generations{};
  // The saved file is this many bytes shorter than the saved offset (its
  // tail was lost, say by a power cut): `offset` is its end now.
  int64_t missing = 0;
  bool operator==(const ResumePlan&) const = default;
};

// The plan for `path`; `saved` is null when no position was saved for it.
// With `rotations` false a saved file found under another name is not
// read (kStart instead). A path that names nothing, with its saved file
// nowhere, gets kEnd.
//
// A rotated generation is a file of the path's directory named after the
// path's file name and a separator (`app.log.1`, `app.log-20240101`), not
// compressed, and last written no earlier than the saved file.
ResumePlan PlanResume(const std::string& path, const FilePosition* saved, bool rotations = true);

// Whether the file `saved` describes still exists: at its path or under
// another name in the path's directory. A directory that cannot be read
// counts as "exists": a position is only dropped when its file is surely gone.
bool SavedFileExists(const FilePosition& saved);

// When the last run last wrote its state into `dataDirectory` (the newest
// modification time of the files there); none when it holds no state (the
// first start ever, or no data directory).
std::optional<timespec> StateWrittenAt(const std::string& dataDirectory);

// Whether the file at `path` was modified at or after `since`: a file that
// no saved position covers then came (or changed) after the last run.
bool WrittenSince(const std::string& path, const timespec& since);

}  // namespace qcla::tail
