// Change notifications as the Follower sees them: a set of kinds made from
// the flags of one inotify event on the followed path.
#pragma once

#include <cstdint>
#include <string>

namespace qcla::sys {
class FileSystem;
}  // namespace qcla::sys

namespace qcla::tail {

using sys::FileSystem;

enum NotificationKind : unsigned {
  kWrite = 1u << 0,
  kAttrib = 1u << 1,
  kRename = 1u << 2,
  kCreate = 1u << 3,
  kRemove = 1u << 4,
};

// The events a follower's watch asks for: modify, attrib, moved from/to,
// create, delete, delete self, move self.
inline constexpr uint32_t kFollowMask = 0xfc6;

// The kinds that the flags of `mask` give; 0 when none of kFollowMask's
// flags is set.
unsigned KindFromMask(uint32_t mask);

// The kinds the follower is given for a notification of `kind` about
// `path`: a notification that finds nothing at `path` any more also tells
// that the file went (kRemove). The file a follower holds open then gets
// read to its end at once, not at the next poll: a deleted file's last
// writes and the deletion's attribute change arrive when the path is gone.
unsigned Deliverable(unsigned kind, const std::string& path, FileSystem& fs);

}  // namespace qcla::tail
