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

// Whether a notification of `kind` about `path` reaches the follower: one
// with neither remove nor rename is dropped when nothing exists at `path`
// any more. So deleting a followed file that the follower holds open sends
// nothing (the deletion's attribute change is dropped) and the poll finds it.
bool Passes(unsigned kind, const std::string& path, FileSystem& fs);

}  // namespace qcla::tail
