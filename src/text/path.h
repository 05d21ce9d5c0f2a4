// Lexical path and escape helpers shared by the report directory watcher
// (the form in which a directory is watched and its files are reported),
// the intake endpoint's request paths and the text readers.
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

// The value of one hexadecimal digit, or -1 for any other character.
int HexDigitValue(char c);

}  // namespace qcla::text
