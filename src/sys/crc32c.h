// CRC32C (the Castagnoli polynomial 0x1EDC6F41, reflected): the checksum of
// every spool record and of the saved checkpoint, and of a followed file's
// first bytes.
//
// On x86-64 with SSE4.2 the processor's crc32 instruction computes it (eight
// bytes per instruction); elsewhere Boost.CRC computes the same value.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qcla::sys {

// The CRC32C of `data`.
uint32_t Crc32c(std::string_view data);

// The CRC32C of A+B, given `crc` = Crc32c(A) and `data` = B.
uint32_t Crc32cExtend(uint32_t crc, std::string_view data);

// Crc32cExtend computed without the processor instruction (for tests that
// check both ways agree, and the benchmark's baseline).
uint32_t Crc32cSoftware(uint32_t crc, std::string_view data);

// Whether the processor instruction is used (for the benchmark's report).
bool Crc32cIsAccelerated();

}  // namespace qcla::sys
