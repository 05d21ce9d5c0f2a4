// Lexical path helpers shared by the report directory watcher (the form in
// which a directory is watched and its files are reported), the intake
// endpoint's request paths and the agent log's source file names.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qcla::text {

// `path` with repeated separators, "." elements and a trailing separator
// removed, and each ".." element resolved against the element before it
// (".." at the root stays at the root; leading ".." of a relative path
// stay). An empty result is ".". Symbolic links are not looked at.
std::string CleanPath(std::string_view path);

// The last element of `path`: the text after its last '/', or the whole
// text when it has none; a view into `path`.
std::string_view BaseName(std::string_view path);

}  // namespace qcla::text
