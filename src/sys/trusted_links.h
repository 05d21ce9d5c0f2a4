// Trusted symbolic links: the agent runs as root (with CAP_DAC_READ_SEARCH),
// so a link that an ordinary user plants in a directory of theirs could make
// it read a file that user may not read (a link to /etc/shadow, or to a
// root-only directory) and ship it. A symbolic link anywhere in a path is
// therefore followed only when it belongs to root or to the owner of what
// it points to: a user can then only lead the agent to their own files, and
// the common `/var/log/app -> /data/app/log` made by root keeps working.
//
// The path is walked one component at a time from a descriptor of the
// directory reached so far (openat with O_PATH|O_NOFOLLOW), so what is
// checked is what is opened: a link swapped in for a checked directory is
// met by the walk itself, not taken on trust. Links inside a link's target
// are checked the same way.
//
// Thread-safety: free functions; safe from any thread.
#pragma once

#include <string>

#include "core/error.h"
#include "sys/fd.h"

namespace qcla::sys {

struct LinkCheck {
  // Set when a link on the path is not to be followed. Its text names the
  // path, the link and why: "PATH: the symbolic link LINK belongs to uid U,
  // not to root or to the owner of its target (uid T): not followed".
  Error refused;
  // The last component is a link that may be followed (an inotify watch on
  // the path must then follow it; on any other path it must not).
  bool lastIsLink = false;
};

// Checks every link on `path`. Nothing that cannot be looked at (a missing
// component, a dangling link, no permission) counts as refused: opening the
// path reports that as it always has.
LinkCheck CheckLinks(const std::string& path);

// Opens `path` as open(2) with `flags` would, following only trusted links
// (the last component too, unless `flags` holds O_NOFOLLOW). A refused link
// fails with "open PATH: ..." as in LinkCheck; other failures read "open
// PATH: strerror" with the usual codes (kNotFound, kNoDescriptors).
[[nodiscard]] Result<Fd> OpenTrusted(const std::string& path, int flags);

}  // namespace qcla::sys
