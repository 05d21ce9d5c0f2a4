/*
 * Cleans paths and extracts their last element using only the text of the path.
 */
#include "text/path.h"

#include <vector>

namespace qcla::text {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A '..' that follows a kept '..' cannot cancel it: in "a/../../b" the first '..' removes a
      // and the second is kept, giving "../b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  // A trailing '/' gives an empty view, so BaseName("a/b/") is empty.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace qcla::text
