/*
 * Checks the byte loaders, bounds-checked readers, appending writers and checksums against fixed
 * vectors and independent reference calculations. Byte-order tests read one array in both orders,
 * so a swapped implementation can't pass. Checksum tests start from known check values, then
 * compare with slow loops written out here over many lengths and offsets. The chaining test feeds
 * the result of a first piece in as the starting value for the second and expects the checksum of
 * the whole.
 */
#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/checksum.hpp"

namespace {

// Views the text in place without copying, so the span is valid only while the characters behind
// it live; the string literals passed here last for the whole run.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Bytes, LoadsBothOrders) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(base::load_le<uint16_t>(b), 0x0201);
  EXPECT_EQ(base::load_be<uint16_t>(b), 0x0102);
  EXPECT_EQ(base::load_le<uint32_t>(b), 0x04030201u);
  EXPECT_EQ(base::load_be<uint32_t>(b), 0x01020304u);
  EXPECT_EQ(base::load_le<uint64_t>(b), 0x0807060504030201ull);
  EXPECT_EQ(base::load_le<int16_t>(std::array<uint8_t, 2>{0xFF, 0xFF}.data()), -1);
  const uint8_t one[] = {0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(base::load_le<float>(one), 1.0f);
  // The first three bytes form 0xFFFFFE, which is 2 below 2^24 and so -2 once the sign is
  // extended. The last three form 0x800000, the lowest 24-bit value, -2^23.
  const uint8_t i24[] = {0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x80};
  EXPECT_EQ(base::load_le_i24(i24), -2);
  EXPECT_EQ(base::load_le_i24(i24 + 3), -8388608);
  EXPECT_EQ(base::load_le_u24(i24), 0xFFFFFEu);
}

TEST(Bytes, CheckedReadsRefuseShortSpans) {
  const std::vector<uint8_t> v = {1, 2, 3};
  EXPECT_EQ(base::get_le<uint16_t>(v, 1), 0x0302);
  EXPECT_FALSE(base::get_le<uint16_t>(v, 2));
  EXPECT_FALSE(base::get_be<uint32_t>(v, 0));
  // Offsets beyond the end must be refused as well. With SIZE_MAX, a check written as offset +
  // size <= length would wrap round to 0 and let the read through.
  EXPECT_FALSE(base::get_le<uint8_t>(v, 4));
  EXPECT_FALSE(base::get_le<uint8_t>(v, SIZE_MAX));
}

TEST(Bytes, StoresRoundTrip) {
  std::vector<uint8_t> out;
  base::put_le<uint32_t>(out, 0xA1B2C3D4u);
  base::put_be<uint16_t>(out, 0x1234);
  base::put_le<float>(out, -2.5f);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1, 0x12, 0x34, 0x00, 0x00, 0x20, 0xC0}));
  // The float starts at byte 6, after four bytes of uint32_t and two of uint16_t.
  EXPECT_EQ(base::load_le<float>(out.data() + 6), -2.5f);
}

TEST(Checksum, CheckValuesOfTheStandardCatalogue) {
  // "123456789" is the catalogue's check input.
  EXPECT_EQ(base::crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(base::crc16_xmodem(bytes_of("123456789")), 0x31C3);
  EXPECT_EQ(base::adler32(bytes_of("Wikipedia")), 0x11E60398u);
  EXPECT_EQ(base::crc32({}), 0u);
  EXPECT_EQ(base::adler32({}), 1u);
}

// CRC-32 bit by bit, straight from the polynomial.
uint32_t crc32_bitwise(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
  }
  return ~c;
}

TEST(Checksum, Crc32MatchesTheBitwiseDefinitionAtEveryLengthAndOffset) {
  std::vector<uint8_t> data(4099);
  // i * 131 alone repeats every 256 bytes; the i >> 7 term shifts the pattern every 128 bytes, so
  // misplaced blocks show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7) * 17 + 5);
  const std::span<const uint8_t> all(data);
  for (size_t off = 0; off < 9; ++off) {
    // The longest piece is 4090 bytes; from the highest offset, 8, it ends at 4098, still inside
    // the 4099 bytes.
    for (size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{63},
                       size_t{1000}, data.size() - 9}) {
      EXPECT_EQ(base::crc32(all.subspan(off, len)), crc32_bitwise(all.subspan(off, len))) << off << " " << len;
    }
  }
}

TEST(Checksum, ChainsAcrossPieces) {
  std::vector<uint8_t> big(20000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
  std::span<const uint8_t> all(big);
  EXPECT_EQ(base::crc32(all.subspan(9000), base::crc32(all.first(9000))), base::crc32(all));
  EXPECT_EQ(base::adler32(all.subspan(9000), base::adler32(all.first(9000))), base::adler32(all));
  EXPECT_EQ(base::crc16_xmodem(all.subspan(9000), base::crc16_xmodem(all.first(9000))), base::crc16_xmodem(all));
  // All 0xFF bytes stress the Adler-32 block reduction.
  std::vector<uint8_t> ff(100000, 0xFF);
  // Reducing after every byte keeps both sums below 65521, so neither can overflow and each fits
  // its 16-bit half of the result.
  uint32_t a = 1, b = 0;
  for (uint8_t x : ff) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(base::adler32(ff), (b << 16) | a);
}

}  // namespace
