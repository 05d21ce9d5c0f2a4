/*
 * Copies the input and shifts only the bytes 'A' to 'Z' (or 'a' to 'z') by the fixed letter
 * distance, with no locale involved.
 */
#include "text/ascii_case.h"

namespace qcla::text {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace qcla::text
