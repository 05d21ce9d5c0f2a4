#include "delivery/batch_encoder.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/utf8.h"

namespace qcla::delivery {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// What one ASCII byte becomes. Every entry fits in 8 bytes, so the writer
// copies a fixed 8 bytes and advances by `len`: no branch per byte.
struct Entry {
  char s[8];
  uint8_t len;
};

bool FormSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

std::string JsonEscapeAscii(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '<': case '>': case '&':
      return std::string("\\u00") + kLowerHex[c >> 4] + kLowerHex[c & 15];
    default:
      if (c < 0x20) return std::string("\\u00") + kLowerHex[c >> 4] + kLowerHex[c & 15];
      return std::string(1, static_cast<char>(c));
  }
}

void FormEncodeInto(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (FormSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// The escaping of one text, as JSON string content alone (`form` false) or
// form-encoded as well (`form` true).
struct Escaping {
  std::array<Entry, 128> ascii;
  std::array<Entry, 256> highByte;  // a byte of a valid multi-byte character
  Entry replacement;                // for a byte that starts no valid sequence
  Entry lineSeparator;              // U+2028
  Entry paragraphSeparator;         // U+2029
};

Entry MakeEntry(std::string_view s) {
  Entry e{};
  std::memcpy(e.s, s.data(), s.size());
  e.len = static_cast<uint8_t>(s.size());
  return e;
}

Escaping MakeEscaping(bool form) {
  auto finish = [form](std::string_view json) {
    if (!form) return MakeEntry(json);
    std::string out;
    FormEncodeInto(out, json);
    return MakeEntry(out);
  };
  Escaping e{};
  for (int c = 0; c < 128; ++c) e.ascii[c] = finish(JsonEscapeAscii(static_cast<unsigned char>(c)));
  for (int c = 0; c < 256; ++c) e.highByte[c] = finish(std::string(1, static_cast<char>(c)));
  e.replacement = finish("\\ufffd");
  e.lineSeparator = finish("\\u2028");
  e.paragraphSeparator = finish("\\u2029");
  return e;
}

const Escaping& PlainEscaping() {
  static const Escaping e = MakeEscaping(false);
  return e;
}
const Escaping& FormEscaping() {
  static const Escaping e = MakeEscaping(true);
  return e;
}

// Writes the escaped `s` at `dst`, which has room for 8 * s.size() + 8
// bytes; returns the end of what was written.
char* WriteEscaped(const Escaping& esc, char* dst, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto emit = [&dst](const Entry& e) {
    std::memcpy(dst, e.s, 8);
    dst += e.len;
  };
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      emit(esc.ascii[c]);
      ++p;
      continue;
    }
    text::Decoded d = text::DecodeRune(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
    if (!d.valid) {
      emit(esc.replacement);
    } else if (d.rune == 0x2028) {
      emit(esc.lineSeparator);
    } else if (d.rune == 0x2029) {
      emit(esc.paragraphSeparator);
    } else {
      for (size_t i = 0; i < d.size; ++i) emit(esc.highByte[p[i]]);
    }
    p += d.size;
  }
  return dst;
}

// The fixed JSON around the five fields of one record.
constexpr std::array<std::string_view, 5> kFieldOpen = {
    "{\"timestamp\":\"", "\",\"instanceId\":\"", "\",\"hostname\":\"", "\",\"message\":\"",
    "\",\"streamUuid\":\""};
constexpr std::string_view kRecordClose = "\"}";

struct Framing {
  std::array<std::string, 5> fieldOpen;
  std::string recordClose, arrayOpen, arrayClose, comma;
};

Framing MakeFraming(bool form) {
  auto enc = [form](std::string_view s) {
    if (!form) return std::string(s);
    std::string out;
    FormEncodeInto(out, s);
    return out;
  };
  Framing f;
  for (size_t i = 0; i < 5; ++i) f.fieldOpen[i] = enc(kFieldOpen[i]);
  f.recordClose = enc(kRecordClose);
  f.arrayOpen = enc("[");
  f.arrayClose = enc("]");
  f.comma = enc(",");
  return f;
}

const Framing& FormFraming() {
  static const Framing f = MakeFraming(true);
  return f;
}

void Fields(const LogMessage& m, std::array<const std::string*, 5>& out) {
  out = {&m.Timestamp, &m.InstanceId, &m.Hostname, &m.Message, &m.StreamUuid};
}

}  // namespace

void AppendFormEncoded(std::string& out, std::string_view s) { FormEncodeInto(out, s); }

std::string PingBody(std::string_view apiKey) {
  std::string body = "apiKey=";
  FormEncodeInto(body, apiKey);
  return body;
}

std::string EncodeBatchJson(std::span<const LogMessage> batch) {
  static const Framing framing = MakeFraming(false);
  const Escaping& esc = PlainEscaping();
  std::string out = framing.arrayOpen;
  std::array<const std::string*, 5> fields;
  for (size_t r = 0; r < batch.size(); ++r) {
    if (r > 0) out += framing.comma;
    Fields(batch[r], fields);
    for (size_t i = 0; i < 5; ++i) {
      out += framing.fieldOpen[i];
      std::string tmp(fields[i]->size() * 8 + 8, '\0');
      char* end = WriteEscaped(esc, tmp.data(), *fields[i]);
      out.append(tmp.data(), static_cast<size_t>(end - tmp.data()));
    }
    out += framing.recordClose;
  }
  out += framing.arrayClose;
  return out;
}

void BatchEncoder::reserve(size_t extra) {
  if (used_ + extra <= capacity_) return;
  size_t cap = capacity_ == 0 ? 4096 : capacity_;
  while (cap < used_ + extra) cap *= 2;
  auto bigger = std::make_unique<char[]>(cap);
  if (used_ > 0) std::memcpy(bigger.get(), buf_.get(), used_);
  buf_ = std::move(bigger);
  capacity_ = cap;
}

void BatchEncoder::put(std::string_view s) {
  reserve(s.size());
  std::memcpy(buf_.get() + used_, s.data(), s.size());
  used_ += s.size();
}

void BatchEncoder::putFormJson(std::string_view s) {
  reserve(s.size() * 8 + 8);
  char* end = WriteEscaped(FormEscaping(), buf_.get() + used_, s);
  used_ = static_cast<size_t>(end - buf_.get());
}

std::string_view BatchEncoder::Encode(std::string_view apiKey, std::span<const LogMessage> batch) {
  const Framing& framing = FormFraming();
  used_ = 0;
  std::string head = PingBody(apiKey);
  head += "&messages=";
  put(head);
  put(framing.arrayOpen);
  std::array<const std::string*, 5> fields;
  for (size_t r = 0; r < batch.size(); ++r) {
    if (r > 0) put(framing.comma);
    Fields(batch[r], fields);
    for (size_t i = 0; i < 5; ++i) {
      put(framing.fieldOpen[i]);
      putFormJson(*fields[i]);
    }
    put(framing.recordClose);
  }
  put(framing.arrayClose);
  return {buf_.get(), used_};
}

}  // namespace qcla::delivery
