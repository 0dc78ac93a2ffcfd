#pragma once
// The converter's row kernels: two source rows in, two luma rows and one chroma row out. The scalar kernel
// (yuv.cpp) is the reference; the SIMD kernels (yuv_x86.cpp) do whole blocks of pixels from the start of the
// rows and leave the rest to it. Internal to quon_os.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quon_os::yuv::rows {

// Luma in 8.8 fixed point: 219/255 * (0.2126, 0.7152, 0.0722) * 256, rounded, and 16 plus a half. The sum stays
// below 65536.
inline constexpr uint16_t kKr = 47, kKg = 157, kKb = 16;
inline constexpr uint16_t kKOffset = (16 << 8) + 128;

// Chroma from the sum of eight weighted samples per channel (the [1 2 1] filter over two rows, at most 2040), in
// 32-bit fixed point with 16 fraction bits beyond the sum's 3: 224/255 * (c - Y') / divisor, as weights on R, G,
// B. Every weight fits 16 signed bits.
inline constexpr int kShift = 19;
inline constexpr double kScale = 224.0 / 255.0 * (1 << (kShift - 3));
constexpr int32_t fix(double v) { return static_cast<int32_t>(v < 0 ? v * kScale - 0.5 : v * kScale + 0.5); }
inline constexpr int32_t kCbR = fix(-0.2126 / 1.8556), kCbG = fix(-0.7152 / 1.8556), kCbB = fix((1 - 0.0722) / 1.8556);
inline constexpr int32_t kCrR = fix((1 - 0.2126) / 1.5748), kCrG = fix(-0.7152 / 1.5748), kCrB = fix(-0.0722 / 1.5748);
inline constexpr int32_t kCOffset = (128 << kShift) + (1 << (kShift - 1));
static_assert(kCbB < 32768 && kCrR < 32768 && kCbG >= -32768 && kCrG >= -32768);

inline uint8_t luma(uint32_t b, uint32_t g, uint32_t r) {
  return static_cast<uint8_t>((kKr * r + kKg * g + kKb * b + kKOffset) >> 8);
}

// Cb or Cr of filtered sums b, g, r with the weights given.
inline uint8_t chroma(int32_t b, int32_t g, int32_t r, int32_t wb, int32_t wg, int32_t wr) {
  return static_cast<uint8_t>(std::clamp((wr * r + wg * g + wb * b + kCOffset) >> kShift, 0, 255));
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
