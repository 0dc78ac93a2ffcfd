#pragma once
// Checksums used by the glasses' framings and by PNG/zlib streams.
#include <cstdint>
#include <span>

namespace base {

// CRC-32/ISO-HDLC (the zlib/PNG CRC). Chainable: crc32(b, crc32(a)) == crc32(a followed by b).
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final xor.
uint16_t crc16_xmodem(std::span<const uint8_t> data, uint16_t crc = 0);

// Adler-32 as zlib defines it. Chainable like crc32; the initial value is 1.
uint32_t adler32(std::span<const uint8_t> data, uint32_t adler = 1);

}  // namespace base
