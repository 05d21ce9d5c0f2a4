/*
 * Maps the flags of an inotify event onto the follower's notification kinds. When a write or
 * attribute change finds nothing at the path any more, it adds kRemove.
 */
#include "sources/tail/notification.h"

#include <sys/inotify.h>

#include "sys/file_system.h"

namespace qcla::tail {

unsigned KindFromMask(uint32_t mask) {
  unsigned kind = 0;
  if (mask & IN_MODIFY) kind |= kWrite;
  if (mask & IN_ATTRIB) kind |= kAttrib;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kind |= kRename;
  if (mask & (IN_MOVED_TO | IN_CREATE)) kind |= kCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kind |= kRemove;
  return kind;
}

unsigned Deliverable(unsigned kind, const std::string& path, FileSystem& fs) {
  // A rename or removal already says the file went, so the path is looked up only for the other
  // kinds.
  if (kind & (kRemove | kRename)) return kind;
  return fs.Exists(path) ? kind : kind | kRemove;
}

}  // namespace qcla::tail
