#pragma once
// The converter's row kernels: two source rows in, two luma rows and one chroma row out. The scalar kernel
// (yuv.cpp) is the reference; the SIMD kernels (yuv_x86.cpp) do whole blocks of pixels from the start of the
// rows and leave the rest to it. Internal to quon_os.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quon_os::yuv::rows {

// Luma: (kKb b + kKg g + kKr r + kKOffset) * kKM >> 16, the weights 219/255 * (0.0722, 0.7152, 0.2126) scaled by
// 65536 / kKM (about 159.5) and the offset 16.5 levels. Scale, weights' roundings and offset are those of a
// search over all 2^24 colours for the fewest outputs off the rounded formula: every output within 0.76 of it,
// 6.9 % of them off by one. B's and G's weights together stay below 128 (the AVX2 kernel's pmaddubsw of the bytes
// (B, G) and (R, A), unsigned, with signed weights) and the sum plus offset below 65536 (16-bit lanes).
inline constexpr uint32_t kKb = 10, kKg = 98, kKr = 29;
inline constexpr uint32_t kKOffset = 2629, kKM = 411;
static_assert(kKb + kKg <= 128 && 255 * (kKb + kKg + kKr) + kKOffset < 65536);

// Chroma from m, the [1 2 1] filter over two rows as rounded byte averages: v = avg(upper, lower) per pixel,
// m = avg(avg(v left, v right), v centre), each avg(p, q) = (p + q + 1) >> 1. Then Cb - 128 and Cr - 128 as
// x * kCM / 32768 rounded, x the weighted sum of m's B, G, R: weights of 224/255 * (c - Y') / divisor scaled by
// 32768 / kCM (about 150), rounded so that each set sums to 0 (grey gives 128 exactly) and so that their error
// over any colour stays below a quarter level (the averages' below 0.55; every output within 1 of the
// formula). The weights are 8-bit, and B's and G's together at most 128, which keeps the SIMD kernels' pmaddubsw
// of the bytes (B, G) and (R, A) within 16 signed bits.
inline constexpr int32_t kCM = 218;
inline constexpr int8_t kCbB = 66, kCbG = -51, kCbR = -15;
inline constexpr int8_t kCrB = -6, kCrG = -60, kCrR = 66;
static_assert(kCbB + kCbG + kCbR == 0 && kCrB + kCrG + kCrR == 0);
static_assert(kCbB - kCbG <= 128 && -kCrB - kCrG <= 128);

inline uint32_t avg(uint32_t p, uint32_t q) { return (p + q + 1) >> 1; }

inline uint8_t luma(uint32_t b, uint32_t g, uint32_t r) {
  return static_cast<uint8_t>(((kKr * r + kKg * g + kKb * b + kKOffset) * kKM) >> 16);
}

// Cb or Cr of the filtered means b, g, r with the weights given.
inline uint8_t chroma(int32_t b, int32_t g, int32_t r, int32_t wb, int32_t wg, int32_t wr) {
  const int32_t x = wr * r + wg * g + wb * b;
  return static_cast<uint8_t>(std::clamp(128 + ((x * kCM + (1 << 14)) >> 15), 0, 255));
}

struct Rows {
  const uint8_t* a = nullptr;  // the upper source row
  const uint8_t* b = nullptr;  // the lower one (the upper again below an odd height's last row)
  uint32_t width = 0;          // source pixels
  uint8_t* ya = nullptr;       // even(width) luma bytes each
  uint8_t* yb = nullptr;
  uint8_t* cb = nullptr;  // even(width) / 2 samples each, `step` bytes apart
  uint8_t* cr = nullptr;
  uint32_t step = 1;  // 2: interleaved (NV12, cr == cb + 1); 1: separate planes (I420)
  // The rows are a part of longer ones starting after their left end: the pixel before `a` and `b` is the first
  // pair's left neighbour (else the first pixel itself).
  bool inside = false;
};

// Luma from pixel 2 * from_pair and chroma from pair from_pair, to the end of the rows.
void scalar(const Rows& r, uint32_t from_pair);

// The pairs done from the start of the rows (whole blocks; none for rows shorter than a block).
uint32_t sse2(const Rows& r);
uint32_t avx2(const Rows& r);
// Whether this build has the x86 kernels and the processor runs AVX2.
bool have_x86();
bool have_avx2();

}  // namespace quon_os::yuv::rows
