#include "delivery/batch_encoder.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/hex.h"
#include "text/json_string.h"
#include "text/utf8.h"

namespace qcla::delivery {

namespace {

// What one ASCII byte becomes. Every entry fits in 8 bytes, so the writer
// copies a fixed 8 bytes and advances by `len`: no branch per byte.
struct Entry {
  char s[8];
  uint8_t len;
};

constexpr bool FormSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// `Out` is a std::string, or a Piece when the framing is built at compile time.
template <typename Out>
constexpr void FormEncodeInto(Out& out, std::string_view s) {
  for (unsigned char c : s) {
    if (FormSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      text::AppendPercentEscape(out, c);
    }
  }
}

// The escaping of one text, as JSON string content alone (`form` false) or
// form-encoded as well (`form` true), with the rules of text/json_string.h.
struct Escaping {
  std::array<Entry, 128> ascii;  // what an ASCII byte of the text becomes
  // A byte that JSON writes as it is (of a multi-byte character, or of an
  // escape): itself, or form-encoded.
  std::array<Entry, 256> raw;
};

Entry MakeEntry(std::string_view s) {
  Entry e{};
  std::memcpy(e.s, s.data(), s.size());
  e.len = static_cast<uint8_t>(s.size());
  return e;
}

// JSON text as it goes out: as it is, or form-encoded as well.
std::string Finished(bool form, std::string_view json) {
  if (!form) return std::string(json);
  std::string out;
  FormEncodeInto(out, json);
  return out;
}

Escaping MakeEscaping(bool form) {
  auto finish = [form](std::string_view json) { return MakeEntry(Finished(form, json)); };
  Escaping e{};
  for (int c = 0; c < 128; ++c) {
    e.ascii[c] = finish(text::JsonEscapeAscii(static_cast<unsigned char>(c)));
  }
  for (int c = 0; c < 256; ++c) e.raw[c] = finish(std::string(1, static_cast<char>(c)));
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

// Marks the bytes of the 16 at `b` that come out as one byte: those both
// encodings leave as they are (A-Z a-z 0-9 - _ . ~) and the space, which
// the form encoding turns into '+' (rewritten in `b` when kForm). Returns a
// mask with bit i set for such a byte i.
template <bool kForm>
inline unsigned OneByteMask(unsigned char* b) {
#if defined(__SSE2__)
  // Bytes from 0x80 up compare as negative, so they are never in a range.
  __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  auto in = [](__m128i x, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // ORing 0x20 folds A-Z onto a-z and nothing else onto a-z.
  __m128i letter = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
  __m128i space = is(' ');
  __m128i ok = _mm_or_si128(_mm_or_si128(letter, in(v, '0', '9')), space);
  ok = _mm_or_si128(ok, _mm_or_si128(_mm_or_si128(is('-'), is('_')), _mm_or_si128(is('.'), is('~'))));
  if constexpr (kForm) {
    v = _mm_or_si128(_mm_andnot_si128(space, v), _mm_and_si128(space, _mm_set1_epi8('+')));
    _mm_store_si128(reinterpret_cast<__m128i*>(b), v);
  }
  return static_cast<unsigned>(_mm_movemask_epi8(ok));
#else
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (b[i] == ' ') {
      if (kForm) b[i] = '+';
      mask |= 1u << i;
    } else if (FormSafe(b[i])) {
      mask |= 1u << i;
    }
  }
  return mask;
#endif
}

// Escapes the n (<= 16) bytes at `src` up to the first byte from 0x80 up;
// returns how many it consumed (n when there is no such byte). Runs of
// one-byte output go out with whole 16-byte copies, so most of a log line
// costs a few instructions per run instead of a few per byte. The bytes are
// first copied into a zero-padded block, so those copies never read past
// the caller's text.
template <bool kForm>
inline unsigned EscapeBlock(const Escaping& esc, char*& dst, const unsigned char* src,
                            unsigned n) {
  alignas(16) unsigned char b[32] = {};
  if (n == 16) {
    std::memcpy(b, src, 16);  // a fixed size: one load and one store
  } else {
    std::memcpy(b, src, n);
  }
  unsigned work = ~OneByteMask<kForm>(b) & ((1u << n) - 1);
  unsigned from = 0;
  while (work != 0) {
    unsigned i = static_cast<unsigned>(__builtin_ctz(work));
    work &= work - 1;
    std::memcpy(dst, b + from, 16);
    dst += i - from;
    unsigned char c = b[i];
    if (c >= 0x80) return i;
    std::memcpy(dst, esc.ascii[c].s, 8);
    dst += esc.ascii[c].len;
    from = i + 1;
  }
  std::memcpy(dst, b + from, 16);
  dst += n - from;
  return n;
}

// Writes the escaped `s` at `dst`, which has room for 8 * s.size() + 16
// bytes; returns the end of what was written.
template <bool kForm>
char* WriteEscaped(const Escaping& esc, char* dst, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto emit = [&dst](const Entry& e) {
    std::memcpy(dst, e.s, 8);
    dst += e.len;
  };
  while (p < end) {
    unsigned n = end - p >= 16 ? 16u : static_cast<unsigned>(end - p);
    unsigned used = EscapeBlock<kForm>(esc, dst, p, n);
    p += used;
    if (used == n) continue;
    // A byte from 0x80 up: a multi-byte character or an invalid byte. The
    // form encoding works byte by byte, so an escape goes out as its bytes.
    text::Decoded d = text::DecodeRune(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
    std::string_view escape = text::JsonEscapeNonAscii(d);
    if (escape.empty()) {
      for (size_t i = 0; i < d.size; ++i) emit(esc.raw[p[i]]);
    } else {
      for (char c : escape) emit(esc.raw[static_cast<unsigned char>(c)]);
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
  auto enc = [form](std::string_view json) { return Finished(form, json); };
  Framing f;
  for (size_t i = 0; i < 5; ++i) f.fieldOpen[i] = enc(kFieldOpen[i]);
  f.recordClose = enc(kRecordClose);
  f.arrayOpen = enc("[");
  f.arrayClose = enc("]");
  f.comma = enc(",");
  return f;
}

// A fixed piece of the form-encoded framing, padded so that it goes out
// with one 32-byte copy.
struct Piece {
  char s[32] = {};
  size_t len = 0;
  constexpr void push_back(char c) { s[len++] = c; }
  std::string_view text() const { return {s, len}; }
};

constexpr Piece FormPiece(std::string_view json) {
  Piece p;
  FormEncodeInto(p, json);
  return p;
}

struct FormPieces {
  std::array<Piece, 5> fieldOpen;
  Piece recordClose, comma, arrayOpen, arrayClose;
};

// Built by the compiler: nothing to set up, and no guard to pass, on the
// encoder's path.
constexpr FormPieces kFormPieces = {
    {FormPiece(kFieldOpen[0]), FormPiece(kFieldOpen[1]), FormPiece(kFieldOpen[2]),
     FormPiece(kFieldOpen[3]), FormPiece(kFieldOpen[4])},
    FormPiece(kRecordClose),
    FormPiece(","),
    FormPiece("["),
    FormPiece("]"),
};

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
      std::string tmp(fields[i]->size() * 8 + 16, '\0');
      char* end = WriteEscaped<false>(esc, tmp.data(), *fields[i]);
      out.append(tmp.data(), static_cast<size_t>(end - tmp.data()));
    }
    out += framing.recordClose;
  }
  out += framing.arrayClose;
  return out;
}

void BatchEncoder::Reserve(size_t extra) {
  if (used_ + extra <= capacity_) return;
  size_t cap = capacity_ == 0 ? 4096 : capacity_;
  while (cap < used_ + extra) cap *= 2;
  auto bigger = std::make_unique<char[]>(cap);
  if (used_ > 0) std::memcpy(bigger.get(), buf_.get(), used_);
  buf_ = std::move(bigger);
  capacity_ = cap;
}

void BatchEncoder::Put(std::string_view s) {
  Reserve(s.size());
  std::memcpy(buf_.get() + used_, s.data(), s.size());
  used_ += s.size();
}

std::string_view BatchEncoder::Encode(std::string_view apiKey, std::span<const LogMessage> batch) {
  const FormPieces& pieces = kFormPieces;
  const Escaping& esc = FormEscaping();

  // An oversized batch grew the buffer far past what normal ones need:
  // give that memory back instead of keeping it for the life of the process.
  if (capacity_ > kRetainedCapacity) {
    buf_.reset();
    capacity_ = 0;
  }
  used_ = 0;
  std::string head = PingBody(apiKey);
  head += "&messages=";
  Put(head);
  Put(pieces.arrayOpen.text());
  // Where each field of the previous record was written: a field equal to
  // it (the host, the instance, the stream, often the second) is copied
  // from there instead of being encoded again.
  std::array<size_t, 5> prevAt{}, prevLen{};
  std::array<const std::string*, 5> fields, prevFields{};
  // Room is reserved before every write for the most that write can
  // produce (8 bytes per input byte, plus a 32-byte copy), one piece of a
  // field at a time, so the buffer grows with what is written rather than
  // with eight times a whole record.
  constexpr size_t kPieceBytes = 64 << 10;
  constexpr size_t kSlack = 64;
  auto write = [&](const Piece& p) {
    Reserve(sizeof p.s);
    std::memcpy(buf_.get() + used_, p.s, sizeof p.s);
    used_ += p.len;
  };
  for (size_t r = 0; r < batch.size(); ++r) {
    Fields(batch[r], fields);
    if (r > 0) write(pieces.comma);
    for (size_t i = 0; i < 5; ++i) {
      write(pieces.fieldOpen[i]);
      size_t start = used_;
      if (r > 0 && *fields[i] == *prevFields[i]) {
        Reserve(prevLen[i]);
        std::memcpy(buf_.get() + used_, buf_.get() + prevAt[i], prevLen[i]);
        used_ += prevLen[i];
      } else {
        std::string_view rest = *fields[i];
        while (!rest.empty()) {
          // Pieces end on a character boundary, so no character is split
          // into two invalid halves.
          size_t n = rest.size() <= kPieceBytes ? rest.size() : text::Utf8CutPoint(rest, kPieceBytes);
          if (n == 0) n = kPieceBytes;
          Reserve(n * 8 + kSlack);
          char* end = WriteEscaped<true>(esc, buf_.get() + used_, rest.substr(0, n));
          used_ = static_cast<size_t>(end - buf_.get());
          rest.remove_prefix(n);
        }
      }
      prevAt[i] = start;
      prevLen[i] = used_ - start;
    }
    write(pieces.recordClose);
    prevFields = fields;
  }
  Put(pieces.arrayClose.text());
  return {buf_.get(), used_};
}

}  // namespace qcla::delivery
