// PathPattern: a configured path that may hold shell-style wildcards (`*`,
// `?`, `[...]`) in any of its segments, `\` escaping them. Each segment is
// matched on its own against the names of one directory, as the shell does
// (fnmatch(3) with FNM_PATHNAME and FNM_PERIOD: a wildcard never matches a
// "/" and never a leading "."). A path without wildcards is a plain path and
// names exactly one entry.
//
// Thread-safety: immutable after construction; safe to share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"

namespace qcla::files {

class PathPattern {
 public:
  // Splits `path` at "/"; empty and "." segments are dropped. A relative
  // path is taken from the current directory.
  explicit PathPattern(std::string path);

  // The path as configured.
  const std::string& text() const { return text_; }
  bool HasWildcards() const { return wild_; }
  // "/" for an absolute path, "." for a relative one.
  const std::string& root() const { return root_; }
  size_t size() const { return segments_.size(); }
  // Whether segment `i` names one entry (no unescaped wildcard).
  bool Literal(size_t i) const { return segments_[i].literal; }
  // The name of a literal segment, escapes removed. REQUIRES: Literal(i).
  const std::string& Name(size_t i) const {
    QCLA_DCHECK(Literal(i));
    return segments_[i].name;
  }
  // Whether the directory entry `name` matches segment `i`.
  bool Matches(size_t i, const std::string& name) const;

  // Joins a directory and an entry name.
  static std::string Join(const std::string& dir, const std::string& name);

 private:
  struct Segment {
    std::string text;  // as written, escapes kept (the fnmatch pattern)
    std::string name;  // escapes removed (literal segments)
    bool literal;
  };
  std::string text_;
  std::string root_;
  std::vector<Segment> segments_;
  bool wild_ = false;
};

// Whether `path` holds an unescaped `*`, `?` or `[`.
bool HasWildcards(std::string_view path);

// `path` with its escapes removed: each `\` takes the next character as it
// is. A path without wildcards names the file this gives (`x\*y.log` is
// the file named `x*y.log`).
std::string Unescape(std::string_view path);

}  // namespace qcla::files
