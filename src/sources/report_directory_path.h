// The lexical form in which a report directory is watched and in which the
// paths of its files are reported.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace qcla::report {

// `path` with repeated separators, "." elements and a trailing separator
// removed, and each ".." element resolved against the element before it
// (".." at the root stays at the root; leading ".." of a relative path
// stay). An empty result is ".". Symbolic links are not looked at.
std::string NormalizePath(std::string_view path);

}  // namespace qcla::report
