/*
 * Computes three checksums over byte spans, each continuing from a value the caller passes in. The
 * CRCs index tables built at compile time; the CRC-32 takes eight bytes a step and finishes the
 * rest singly, while the Adler-32 keeps two running sums and delays their reduction.
 */
#include "base/checksum.hpp"

#include <array>

namespace base {
namespace {

// Eight tables for eight bytes a step: t[0] is the usual byte table, t[k][i] the CRC of byte i followed by k zero
// bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc32_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    // Feeds one more zero byte into the CRC held in the previous table, which is the single-byte
    // step with input 0.
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  }
  return t;
}

constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1));
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc32 = make_crc32_tables();
constexpr auto kCrc16 = make_crc16_table();

}  // namespace

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
  // Undoes the inversion of the previous call's result to get the running register back, which is
  // what makes chaining work; a starting 0 becomes all ones.
  uint32_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    // The 32-bit register overlaps only the first four bytes. Byte 0 has seven more bytes after it
    // in this step, hence table 7.
    const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    c = kCrc32[7][lo & 0xFF] ^ kCrc32[6][(lo >> 8) & 0xFF] ^ kCrc32[5][(lo >> 16) & 0xFF] ^ kCrc32[4][lo >> 24] ^
        kCrc32[3][p[4]] ^ kCrc32[2][p[5]] ^ kCrc32[1][p[6]] ^ kCrc32[0][p[7]];
  }
  for (; n > 0; ++p, --n) c = kCrc32[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint16_t crc16_xmodem(std::span<const uint8_t> data, uint16_t crc) {
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

uint32_t adler32(std::span<const uint8_t> data, uint32_t adler) {
  constexpr uint32_t kMod = 65521;
  constexpr size_t kBlock = 5552;  // largest run that cannot overflow 32 bits before the reduction
  uint32_t a = adler & 0xFFFF;
  uint32_t b = adler >> 16;
  size_t i = 0;
  while (i < data.size()) {
    size_t end = i + kBlock < data.size() ? i + kBlock : data.size();
    for (; i < end; ++i) {
      a += data[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  return (b << 16) | a;
}

}  // namespace base
