/*
 * Checks the hasher against known outputs, then against itself: one message fed whole, byte by
 * byte or as integers must give one digest, while other round counts must change it.
 */
#include "quon_os/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// The reference vectors of SipHash-2-4: key 00..0f, message 00..(n-1).
TEST(SipHash, PublishedVectorsThroughTheSameCode) {
  std::array<uint8_t, 16> key{};
  std::iota(key.begin(), key.end(), uint8_t{0});
  // The lengths cover an empty message, short tails, exactly one 8-byte word, and a word with the
  // longest tail, 7 bytes.
  const std::pair<size_t, uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull},  {2, 0x0d6c8009d9a94f5aull},
      {8, 0x93f5f5799a932462ull}, {15, 0xa129ca6149be45e5ull},
  };
  for (auto [n, want] : cases) {
    std::vector<uint8_t> msg(n);
    std::iota(msg.begin(), msg.end(), uint8_t{0});
    quon_os::siphash::SipHasher whole(2, 4, key);
    whole.update(msg);
    EXPECT_EQ(whole.finish(), want) << n;
    // Fed in pieces: the same.
    quon_os::siphash::SipHasher pieces(2, 4, key);
    for (uint8_t b : msg) pieces.update(std::span(&b, 1));
    EXPECT_EQ(pieces.finish(), want) << n;
  }
}

TEST(SipHash, IntegersAreLittleEndianBytes) {
  quon_os::siphash::SipHasher a(1, 3), b(1, 3);
  // The low byte goes first: this gives bytes 1 to 8, and the 32-bit value below gives 9 to 12.
  a.update_u64(0x0807060504030201ull);
  a.update_u32(0x0c0b0a09u);
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  b.update(bytes);
  EXPECT_EQ(a.finish(), b.finish());
  quon_os::siphash::SipHasher c(2, 4);
  c.update(bytes);
  EXPECT_NE(a.finish(), c.finish());  // the rounds matter
}

}  // namespace
