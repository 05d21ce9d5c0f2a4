/*
 * Turns a configured path into segments once: literal segments keep their unescaped name and are
 * compared by equality, while wildcard segments keep their escapes and go to fnmatch. Callers walk
 * directories one segment at a time with Matches and build each path with Join.
 */
#include "files/path_pattern.h"

#include <fnmatch.h>

namespace qcla::files {

bool HasWildcards(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\') {
      // Skipping here means an escaped wildcard never counts; a trailing backslash just steps past
      // the end.
      ++i;  // the next character is taken as it is
    } else if (c == '*' || c == '?' || c == '[') {
      return true;
    }
  }
  return false;
}

std::string Unescape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // A lone trailing backslash has nothing to escape and is kept, so "a\" stays "a\".
    if (path[i] == '\\' && i + 1 < path.size()) ++i;
    out += path[i];
  }
  return out;
}

PathPattern::PathPattern(std::string path) : text_(std::move(path)) {
  // One character assigned, not a literal: g++ 12 -O2 warns falsely on
  // the literal (-Wrestrict).
  root_.assign(1, !text_.empty() && text_[0] == '/' ? '/' : '.');
  std::string_view rest = text_;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    Segment s{std::string(seg), {}, !files::HasWildcards(seg)};
    if (s.literal) {
      s.name = Unescape(seg);
    } else {
      wild_ = true;
    }
    segments_.push_back(std::move(s));
  }
}

bool PathPattern::Matches(size_t i, const std::string& name) const {
  const Segment& s = segments_[i];
  if (s.literal) return name == s.name;
  return ::fnmatch(s.text.c_str(), name.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
}

std::string PathPattern::Join(const std::string& dir, const std::string& name) {
  // Relative results carry no "./", and an absolute root joins as "/a" rather than "//a".
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace qcla::files
