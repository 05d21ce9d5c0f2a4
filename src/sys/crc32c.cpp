/*
 * Computes CRC32C either with the SSE4.2 crc32 instruction or with Boost.CRC, using the
 * instruction whenever a once-cached CPU check finds it. Both paths continue a finished checksum
 * over more bytes, so Crc32c is Crc32cExtend from 0. Each path must first turn that finished value
 * back into a working register.
 */
#include "sys/crc32c.h"

#include <cstring>

#include <boost/crc.hpp>

namespace qcla::sys {

namespace {

using SoftwareCrc = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

uint32_t ReverseBits(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

// Boost takes the starting register in the polynomial's unreflected order,
// while a finished reflected CRC holds it reflected and inverted.
uint32_t SoftwareExtend(uint32_t crc, std::string_view data) {
  // With crc 0, ~0 is 0xFFFFFFFF, which reversal leaves unchanged; that equals SoftwareCrc's own
  // initial value, so a fresh Crc32c matches a plain Boost run.
  SoftwareCrc c(ReverseBits(~crc));
  c.process_bytes(data.data(), data.size());
  return c.checksum();
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t HardwareExtend(uint32_t crc, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  uint64_t r = ~crc;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    r = __builtin_ia32_crc32di(r, word);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves the upper half zero, so narrowing loses nothing.
  uint32_t r32 = static_cast<uint32_t>(r);
  // The last 0 to 7 bytes, one per instruction.
  while (n > 0) {
    r32 = __builtin_ia32_crc32qi(r32, static_cast<unsigned char>(*p));
    ++p;
    --n;
  }
  return ~r32;
}

bool HaveInstruction() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#else
uint32_t HardwareExtend(uint32_t crc, std::string_view data) { return SoftwareExtend(crc, data); }
bool HaveInstruction() { return false; }
#endif

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, std::string_view data) {
  return HaveInstruction() ? HardwareExtend(crc, data) : SoftwareExtend(crc, data);
}

uint32_t Crc32cSoftware(uint32_t crc, std::string_view data) { return SoftwareExtend(crc, data); }

uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data); }

bool Crc32cIsAccelerated() { return HaveInstruction(); }

}  // namespace qcla::sys
