/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces of any length. The constructor
 * mixes the key into four state words, update packs bytes into a 64-bit word and compresses it
 * once eight have arrived, and finish closes the hash. How the input is split between calls does
 * not change the result.
 */
#include "quon_os/siphash.hpp"

#include <bit>

namespace quon_os::siphash {
namespace {

uint64_t load_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void round(std::array<uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, const std::array<uint8_t, 16>& key) : c_(c_rounds), d_(d_rounds) {
  const uint64_t k0 = load_le(key.data());
  const uint64_t k1 = load_le(key.data() + 8);
  v_ = {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
}

void SipHasher::compress(uint64_t m) {
  v_[3] ^= m;
  for (int i = 0; i < c_; ++i) round(v_);
  v_[0] ^= m;
}

void SipHasher::update(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    tail_ |= static_cast<uint64_t>(b) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
}

void SipHasher::update_u32(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  update(b);
}

void SipHasher::update_u64(uint64_t v) {
  update_u32(static_cast<uint32_t>(v));
  update_u32(static_cast<uint32_t>(v >> 32));
}

// Works on a copy, so more bytes can be added afterwards. At most seven bytes wait in tail_, which
// leaves its top byte free for the length modulo 256: after 10 bytes, two wait and the top byte is
// 10.
uint64_t SipHasher::finish() const {
  SipHasher s = *this;
  s.compress(s.tail_ | (s.length_ << 56));
  s.v_[2] ^= 0xff;
  for (int i = 0; i < s.d_; ++i) round(s.v_);
  return s.v_[0] ^ s.v_[1] ^ s.v_[2] ^ s.v_[3];
}

}  // namespace quon_os::siphash
