#include "base/checksum.hpp"

#include <array>

namespace base {
namespace {

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    t[i] = c;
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

constexpr auto kCrc32 = make_crc32_table();
constexpr auto kCrc16 = make_crc16_table();

}  // namespace

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
  uint32_t c = ~crc;
  for (uint8_t b : data) c = kCrc32[(c ^ b) & 0xFF] ^ (c >> 8);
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
