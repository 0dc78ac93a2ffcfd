#pragma once
// SipHash with a chosen number of compression and finalisation rounds (2-4 is the published function, 1-3
// the faster variant the cursor ids use), fed incrementally.

#include <array>
#include <cstdint>
#include <span>

namespace quon_os::siphash {

class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, const std::array<uint8_t, 16>& key = {});
  void update(std::span<const uint8_t> bytes);
  void update_u32(uint32_t v);  // little-endian
  void update_u64(uint64_t v);  // little-endian
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  int c_, d_;
  std::array<uint64_t, 4> v_;
  uint64_t tail_ = 0;  // bytes not yet making a word, little-endian
  uint64_t length_ = 0;
};

}  // namespace quon_os::siphash
