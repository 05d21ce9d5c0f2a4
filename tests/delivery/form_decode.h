// Decoding of form bodies, for checking what the client sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qcla::testing {

// Undoes form encoding: a '+' becomes a space and a '%' followed by two hex digits becomes the
// byte they give, so "a%2Fb+c" yields "a/b c"; every other character is copied as it is.
inline std::string DecodeFormPart(std::string_view in) {
  auto hex = [](char c) {
    // Digits give 0 to 9; OR-ing with 0x20 turns an upper-case letter into lower case, so 'F' and
    // 'f' both give 15.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The fields of a form body, in order.
inline std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    // A field without '=' gets an empty value, and the last field has no '&', so substr takes the
    // rest; "a=1&b" gives ("a","1") and ("b",""), and an empty body gives no fields.
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    size_t eq = pair.find('=');
    fields.emplace_back(DecodeFormPart(pair.substr(0, eq)),
                        eq == std::string_view::npos ? "" : DecodeFormPart(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

}  // namespace qcla::testing
