#include "sources/intake/intake_reply.h"

#include "text/utf8.h"

namespace qcla::intake {

namespace {

void AppendUnicodeEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 15]);
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) AppendUnicodeEscape(out, c); else out.push_back(static_cast<char>(c));
      }
      s.remove_prefix(1);
      continue;
    }
    text::Decoded d = text::DecodeRune(s);
    if (d.valid) out.append(s.substr(0, d.size)); else out += "\\ufffd";
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

}  // namespace

std::string EncodeIntakeReply(std::string_view errorText) {
  std::string out;
  out.reserve(36 + errorText.size());
  out += errorText.empty() ? "{\"success\":true,\"error_message\":" : "{\"success\":false,\"error_message\":";
  AppendJsonString(out, errorText);
  out.push_back('}');
  return out;
}

}  // namespace qcla::intake
